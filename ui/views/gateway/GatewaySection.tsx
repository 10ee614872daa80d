// The gateway's heading row: whether the local-network gateway runs (and
// keeps the computer awake), with the power button that starts or stops it,
// and while it runs the button that gives it a new token, ticket and port.

import { Power, RefreshCw } from "lucide-react";
import { useState } from "react";

import { refreshGateway, toggleGateway } from "../../state/gateway";
import type { PageState } from "../../state/page-state";
import { usePage } from "../use-page";

export function gatewayStatusLine(running: boolean, keepingAwake: boolean): string {
  if (!running) return "局域网网关已关闭";
  return keepingAwake ? "局域网网关已开启 · 正在保持系统唤醒" : "局域网网关已开启";
}

export function GatewaySection({ page }: { page: PageState }) {
  const gateway = usePage(page, (fields) => fields.gateway);
  const error = usePage(page, (fields) => fields.error);
  const [busy, setBusy] = useState(false);
  const running = gateway.running === true;
  const keepingAwake = gateway.sleepPreventionActive === true;
  const label = running ? "关闭网关" : "开启网关";

  const run = (operation: (page: PageState) => Promise<void>) => async () => {
    setBusy(true);
    try {
      await operation(page);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="settings-section gateway-section" aria-label="手机连接">
      <div className="section-heading-row">
        <div>
          <h3>手机连接</h3>
          <p className="gateway-status">{gatewayStatusLine(running, keepingAwake)}</p>
        </div>
        <button
          type="button"
          className={running ? "gateway-toggle is-on" : "gateway-toggle"}
          title={label}
          aria-label={label}
          disabled={busy}
          onClick={run(toggleGateway)}
        >
          <Power size={15} aria-hidden="true" />
        </button>
      </div>
      {running && (
        <div className="gateway-pairing-actions">
          <button type="button" disabled={busy} onClick={run(refreshGateway)}>
            <RefreshCw size={13} aria-hidden="true" className={busy ? "is-spinning" : undefined} />
            刷新并断开旧连接
          </button>
        </div>
      )}
      {error && (
        <p className="gateway-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
