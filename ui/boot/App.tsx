// The application root: the launch screen until the platform is known and the
// screens' chunk is in, then those screens. The page state is made once and
// started when the root mounts, before the screens' chunk is read, so that the
// shell answers the first commands while the page reads its views; the moment
// of mounting is marked so start-up time can be measured from outside (see
// bench/startup.sh).

import { useEffect, useState, type ComponentType } from "react";

import { AppLaunchScreen } from "./screens";
import { inDesktopShell } from "../state/desktop";
import { followGatewayStatus } from "../state/gateway";
import { PageState } from "../state/page-state";
import { settingsUi, type SettingsUi } from "../views/settings/settings-ui";
import { useFollow } from "../views/use-follow";
import { usePage } from "../views/use-page";

const loadScreens = () => import("./AppScreens");

/** The share-document renderer is a script of its own, loaded on first use only (through the screens' chunk, which holds the views it shares). */
const loadShareRenderer = async () => (await loadScreens()).loadShareRenderer();

type Screens = ComponentType<{ page: PageState }>;

declare global {
  interface Window {
    /** The page state, offered only to a WebDriver session (tests and benchmarks of the real window). */
    __quellmarPage?: PageState;
    /** The settings holder and the page state, offered the same way; opening a dialog through it shows it once its chunk is in. */
    __quellmarDialogs?: { ui: SettingsUi; page: PageState };
  }
}

export default function App() {
  const [page] = useState(() => new PageState({ loadShareRenderer }));
  const platform = usePage(page, (f) => f.platform);
  // A failure to load the screens is thrown from the render, to the error
  // boundary, which shows the fatal screen.
  const [screens, setScreens] = useState<{ Screens: Screens } | { failure: unknown }>();
  useEffect(() => {
    performance.mark("quellmar:app-mounted");
    if (navigator.webdriver) {
      window.__quellmarPage = page;
      window.__quellmarDialogs = { ui: settingsUi, page };
    }
    void page.start();
    loadScreens().then(
      ({ AppScreens }) => setScreens({ Screens: AppScreens }),
      (failure: unknown) => setScreens({ failure }),
    );
  }, [page]);
  // Inside the desktop shell the gateway's published status is followed.
  useFollow(page, followGatewayStatus, inDesktopShell());
  if (screens && "failure" in screens) throw screens.failure;
  if (!platform || !screens) return <AppLaunchScreen />;
  return <screens.Screens page={page} />;
}
