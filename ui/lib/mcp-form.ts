// The form an MCP server asks for in an elicitation: fields read from its
// requested schema, their validity, and the content sent with "accept".

import { isObject, isText, type JsonObject } from "./json";

export interface ElicitationField {
  id: string;
  title: string;
  description: string;
  type: string;
  required: boolean;
  options: { value: string; label: string }[];
  defaultValue: unknown;
}

function constOptions(list: unknown): { value: string; label: string }[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((entry): entry is JsonObject => isObject(entry) && isText(entry.const))
    .map((entry) => ({
      value: entry.const as string,
      label: isText(entry.title) ? entry.title : (entry.const as string),
    }));
}

function enumOptions(values: unknown, names: unknown): { value: string; label: string }[] {
  if (!Array.isArray(values)) return [];
  const labels = Array.isArray(names) ? names : [];
  return values
    .map((value, index) => ({ value, index }))
    .filter((entry): entry is { value: string; index: number } => isText(entry.value))
    .map(({ value, index }) => ({ value, label: isText(labels[index]) ? labels[index] : value }));
}

export function elicitationFields(schema: unknown): ElicitationField[] {
  if (!isObject(schema) || !isObject(schema.properties)) return [];
  const required = new Set(Array.isArray(schema.required) ? schema.required.filter(isText) : []);
  const fields: ElicitationField[] = [];
  for (const [id, property] of Object.entries(schema.properties)) {
    if (!isObject(property)) continue;
    const items = isObject(property.items) ? property.items : {};
    let options = [...constOptions(property.oneOf), ...constOptions(items.anyOf)];
    if (options.length === 0) {
      options = enumOptions(property.enum, property.enumNames);
      if (options.length === 0) options = enumOptions(items.enum, items.enumNames);
    }
    const type = isText(property.type) ? property.type : "string";
    const defaultValue =
      property.default !== undefined ? property.default : type === "boolean" ? false : type === "array" ? [] : "";
    fields.push({
      id,
      title: isText(property.title) ? property.title : id,
      description: isText(property.description) ? property.description : "",
      type,
      required: required.has(id),
      options,
      defaultValue,
    });
  }
  return fields;
}

export function initialValues(fields: readonly ElicitationField[]): Record<string, unknown> {
  return Object.fromEntries(fields.map((f) => [f.id, f.defaultValue]));
}

const isNumberType = (type: string) => type === "number" || type === "integer";

export function fieldValid(field: ElicitationField, value: unknown): boolean {
  if (!field.required) return true;
  if (field.type === "boolean") return typeof value === "boolean";
  if (field.type === "array") return Array.isArray(value) && value.length > 0;
  if (isNumberType(field.type)) return value !== "" && value !== undefined && Number.isFinite(Number(value));
  return typeof value === "string" ? value.trim() !== "" : value !== undefined && value !== null;
}

export function formValid(fields: readonly ElicitationField[], values: Record<string, unknown>): boolean {
  return fields.every((f) => fieldValid(f, values[f.id]));
}

export function formContent(fields: readonly ElicitationField[], values: Record<string, unknown>): JsonObject {
  const content: JsonObject = {};
  for (const field of fields) {
    const value = values[field.id];
    const empty = value === "" || (Array.isArray(value) && value.length === 0);
    if (!field.required && empty) continue;
    content[field.id] = (isNumberType(field.type) ? Number(value) : value) as JsonObject[string];
  }
  return content;
}
