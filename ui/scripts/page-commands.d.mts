export declare const DECLARATION: string;
export declare const WRAPPERS: string;
export interface Declaration {
  commands: { name: string; args: { key: string; optional: boolean }[]; phone: string | null }[];
}
/** The declaration as records; throws naming the line of the first problem. */
export declare function parseDeclaration(text: string): Declaration;
export declare function commandTableSource(decl: Declaration): string;
export declare function argumentRecordsSource(decl: Declaration): string;
export declare function wrappersSource(decl: Declaration): string;
