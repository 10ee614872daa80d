// The application root. Until the views land it shows the start screen with
// the default avatar, and marks the moment it is mounted so start-up time can
// be measured from outside (see bench/startup.sh).

import { useEffect } from "react";

import avatarUrl from "../assets/quellmar-yellow-duck-avatar.png";

export const defaultAvatarUrl = avatarUrl;

/** The share-document renderer is loaded on first use only. */
export const loadShareDocument = () => import("../share/share-document");

export default function App() {
  useEffect(() => {
    performance.mark("quellmar:app-mounted");
  }, []);
  return (
    <main className="launch-screen">
      <img className="launch-avatar" src={avatarUrl} alt="" width={56} height={56} />
      <strong>Quellmar</strong>
      <span>正在启动…</span>
    </main>
  );
}
