// The pairing code pasted by hand: the text written under the desktop's QR code.

import { LoaderCircle } from "lucide-react";

export function PairingCodeForm({
  code,
  onCode,
  exchanging,
  connecting,
  onSubmit,
}: {
  code: string;
  onCode: (code: string) => void;
  /** The desktop is being asked to accept the code. */
  exchanging: boolean;
  connecting: boolean;
  onSubmit: () => void;
}) {
  return (
    <form
      className="pairing-code-form"
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit();
      }}
    >
      <label htmlFor="pairing-code-input">
        <span>配对码</span>
      </label>
      <textarea
        id="pairing-code-input"
        rows={3}
        maxLength={1200}
        spellCheck={false}
        autoCapitalize="off"
        autoCorrect="off"
        placeholder="粘贴桌面端二维码中的配对码"
        disabled={connecting || exchanging}
        value={code}
        onChange={(event) => onCode(event.target.value)}
      />
      <button type="submit" className="pairing-submit" disabled={code.trim() === "" || connecting || exchanging}>
        {exchanging && <LoaderCircle className="spin" size={14} aria-hidden="true" />}
        {exchanging ? "正在连接" : "连接桌面端"}
      </button>
    </form>
  );
}
