import "../styles/index.css";

import { askPlatformAhead } from "../native/platform-ahead";
import { appendGrowingText } from "../views/common/text-growth";
import { boot } from "./boot";

// The main screen waits for the platform: unless the shell stated it, its
// answer is on the way while the application's script loads.
askPlatformAhead();
appendGrowingText();
void boot(() => import("./App"));
