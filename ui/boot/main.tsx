import "../styles/app.css";

import { boot } from "./boot";

void boot(() => import("../views/App"));
