import "../styles/index.css";

import { boot } from "./boot";

void boot(() => import("./App"));
