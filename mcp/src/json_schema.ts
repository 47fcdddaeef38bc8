// The JSON Schemas tools/list carries, made portable and small: what zod
// writes is valid, but some clients refuse a "type" array or an empty
// "additionalProperties" object, and a model pays for every byte of the list.
// The schemas mean the same, save bounds no caller means to cross; the server
// still checks every argument with zod itself.
type Schema = { [key: string]: unknown };

// zod writes these bounds for every integer; they say only "a safe integer".
const SAFE = 9007199254740991;

function isSchema(value: unknown): value is Schema {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** One schema node, its children first: no "$schema", no bounds that say nothing, no empty objects, nullable as anyOf. */
function tidy(node: unknown): unknown {
  if (Array.isArray(node)) return node.map(tidy);
  if (!isSchema(node)) return node;
  const out: Schema = {};
  for (const [key, value] of Object.entries(node)) {
    if (key === "$schema") continue;
    if ((key === "minimum" && value === -SAFE) || (key === "maximum" && value === SAFE)) continue;
    // Bounds no caller means to cross are left to the server's check: a non-empty name, a positive id.
    if (key === "minLength" && value === 1) continue;
    if (key === "exclusiveMinimum" && value === 0 && node.type === "integer") continue;
    const child = key === "properties" || key === "$defs" || key === "definitions"
      ? Object.fromEntries(Object.entries(value as Schema).map(([name, s]) => [name, tidy(s)]))
      : tidy(value);
    // {} allows anything, as leaving the key out does; no properties, as none.
    if ((key === "additionalProperties" || key === "properties") && isSchema(child)
        && Object.keys(child).length === 0) continue;
    out[key] = child;
  }
  // One form for a value that may be null: anyOf, never a type array.
  if (Array.isArray(out.type)) {
    const types = out.type as string[];
    const { type: _type, ...rest } = out;
    if (types.length === 1) return { ...rest, type: types[0] };
    const described = "description" in rest ? { description: rest.description } : {};
    const { description: _description, ...shape } = rest;
    return { ...described, anyOf: types.map((t) => (t === "null" ? { type: "null" } : { ...shape, type: t })) };
  }
  return out;
}

// A subschema this large, found twice or more in one tool's schema, is written
// once under $defs: below it, the reference and the definition cost more.
const SHARED_MIN_BYTES = 80;

/** Repeated subschemas of one schema moved to "$defs" and named by "$ref". */
function share(root: Schema): Schema {
  const counts = new Map<string, number>();
  const count = (node: unknown, top: boolean): void => {
    if (Array.isArray(node)) {
      node.forEach((n) => count(n, false));
      return;
    }
    if (!isSchema(node)) return;
    const text = JSON.stringify(node);
    if (!top && text.length >= SHARED_MIN_BYTES) counts.set(text, (counts.get(text) ?? 0) + 1);
    for (const [key, value] of Object.entries(node)) {
      if (key === "properties" && isSchema(value)) Object.values(value).forEach((v) => count(v, false));
      else if (isSchema(value) || Array.isArray(value)) count(value, false);
    }
  };
  count(root, true);
  const names = new Map<string, string>();
  const defs: Schema = {};
  for (const [text, n] of [...counts].sort((a, b) => b[0].length - a[0].length)) {
    if (n < 2) continue;
    const name = `d${names.size + 1}`;
    names.set(text, name);
    defs[name] = JSON.parse(text);
  }
  if (names.size === 0) return root;
  const replace = (node: unknown, top: boolean): unknown => {
    if (Array.isArray(node)) return node.map((n) => replace(n, false));
    if (!isSchema(node)) return node;
    const name = top ? undefined : names.get(JSON.stringify(node));
    if (name) return { $ref: `#/$defs/${name}` };
    return Object.fromEntries(Object.entries(node).map(([key, value]) => [key,
      key === "properties" && isSchema(value)
        ? Object.fromEntries(Object.entries(value).map(([k, v]) => [k, replace(v, false)]))
        : replace(value, false)]));
  };
  const shared = replace(root, true) as Schema;
  // A definition may itself hold a smaller shared one.
  for (const [name, def] of Object.entries(defs)) {
    defs[name] = Object.fromEntries(Object.entries(def as Schema).map(([key, value]) => [key,
      key === "properties" && isSchema(value)
        ? Object.fromEntries(Object.entries(value).map(([k, v]) => [k, replace(v, false)]))
        : replace(value, false)]));
  }
  return { ...shared, $defs: defs };
}

/** zod's JSON Schema of a tool's arguments as tools/list carries it. */
export function portableSchema(schema: Schema): Schema {
  return share(tidy(schema) as Schema);
}
