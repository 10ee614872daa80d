// The pairing code as the QR picture a phone scans: a PNG data URL drawn by
// the page itself, so it works without any network.

import { toDataURL, type QRCodeToDataURLOptions } from "qrcode";

export const PAIRING_QR_OPTIONS: QRCodeToDataURLOptions = {
  type: "image/png",
  width: 232,
  margin: 1,
  errorCorrectionLevel: "M",
  color: { dark: "#20231f", light: "#ffffff" },
};

export function pairingQrDataUrl(code: string): Promise<string> {
  return toDataURL(code, PAIRING_QR_OPTIONS);
}
