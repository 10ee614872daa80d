// Whether the phone may reach the network before it pairs or connects, the
// text that says why not, and a second check when the person comes back from
// the system settings the page sent them to.

import { useCallback, useEffect, useRef, useState } from "react";

import { openNetworkSettings, requestNetworkAccess } from "../../state/device";

export const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure ?? ""));

export function useNetworkCheck() {
  const [networkError, setNetworkError] = useState("");
  const wentToSettings = useRef(false);

  const networkCheck = useCallback(async (): Promise<boolean> => {
    setNetworkError("");
    let text: string;
    try {
      const access = await requestNetworkAccess();
      if (access.state === "granted") {
        wentToSettings.current = false;
        return true;
      }
      text =
        access.state === "offline"
          ? "请先开启 Wi-Fi 或蜂窝数据后再连接桌面端"
          : "iOS 不提供应用内无线数据授权弹窗，请在系统设置中允许 Quellmar 使用无线数据";
    } catch (failure) {
      text = messageOf(failure) || "无法检查手机网络，请打开系统设置确认 Quellmar 已允许联网";
    }
    setNetworkError(text);
    return false;
  }, []);

  // Back from the system settings: check again.
  useEffect(() => {
    const again = () => {
      if (wentToSettings.current && document.visibilityState !== "hidden") void networkCheck();
    };
    document.addEventListener("visibilitychange", again);
    window.addEventListener("focus", again);
    return () => {
      document.removeEventListener("visibilitychange", again);
      window.removeEventListener("focus", again);
    };
  }, [networkCheck]);

  const openSettings = useCallback(() => {
    wentToSettings.current = true;
    void openNetworkSettings().catch((failure: unknown) => setNetworkError(messageOf(failure) || "无法打开网络设置"));
  }, []);

  return { networkError, setNetworkError, networkCheck, openSettings };
}
