import "../styles/launch.css";

import { boot } from "./boot";

void boot(() => import("./App"));
