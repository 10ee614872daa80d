// Small readers for the loose JSON that agents and storage hand the page.

export type JsonObject = Record<string, unknown>;

/** A plain object (not null, not an array). */
export function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function isText(value: unknown): value is string {
  return typeof value === "string";
}

/** A text that is not empty after trimming. */
export function isNonBlank(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

/** The text form of a value: texts as they are, absent values as "", others through String. */
export function textForm(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}

/** The params of a JSON-RPC message, an empty object when absent. */
export function paramsOf(message: JsonObject): JsonObject {
  return isObject(message.params) ? message.params : {};
}

/** The message of an error object, else its text form; what the page shows for a failure. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (isObject(error) && typeof error.message === "string") return error.message;
  return textForm(error);
}
