export declare const ROLES: { role: string; pattern: RegExp }[];
/** Maps each role of the page build to its file, relative with "/"; throws naming every problem. */
export declare function classifyDist(dir: string): Record<string, string>;
