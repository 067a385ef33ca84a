// JSON Schemas of ask results and report items, made from their TypeScript types at check time,
// and the validator that checks submitted values against them at run time.
import ts from 'typescript';
import type { Violation } from './engine-ops';

// Members sorted by key, no whitespace, undefined members left out: one text per value, for
// input hashes and for comparing preset specs.
export function canonicalJson(v: unknown): string {
  if (v === null || typeof v !== 'object') {
    const s = JSON.stringify(v);
    return s === undefined ? 'null' : s;
  }
  if (Array.isArray(v)) return '[' + v.map(canonicalJson).join(',') + ']';
  const o = v as Record<string, unknown>;
  const keys = Object.keys(o).filter((k) => o[k] !== undefined).sort();
  return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonicalJson(o[k])).join(',') + '}';
}

export class SchemaRejection extends Error {
  constructor(readonly reason: string, readonly path: string) {
    super(reason);
    this.name = 'SchemaRejection';
  }
}

const MAX_UNION_MEMBERS = 100;
const UNSERIALIZABLE = new Set([
  'Date', 'RegExp', 'Map', 'WeakMap', 'ReadonlyMap', 'Set', 'WeakSet', 'ReadonlySet', 'Promise', 'Error', 'EvalError',
  'RangeError', 'ReferenceError', 'SyntaxError', 'TypeError', 'URIError', 'ArrayBuffer', 'SharedArrayBuffer', 'DataView',
  'Int8Array', 'Uint8Array', 'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array', 'Uint32Array', 'Float32Array',
  'Float64Array', 'BigInt64Array', 'BigUint64Array',
]);
const NUMBER_TAGS = ['minimum', 'maximum', 'exclusiveMinimum', 'exclusiveMaximum', 'minLength', 'maxLength', 'minItems', 'maxItems'];
const UNDEFINED_ONLY = "'undefined' is only allowed on optional properties";

const isUndefinedLike = (t: ts.Type) => !!(t.flags & (ts.TypeFlags.Undefined | ts.TypeFlags.Void));
const isEnumValue = (t: ts.Type) =>
  !!(t.flags & (ts.TypeFlags.StringLiteral | ts.TypeFlags.NumberLiteral | ts.TypeFlags.BooleanLiteral | ts.TypeFlags.Null));

export class SchemaEmitter {
  private defs = new Map<ts.Type, any>();
  private inProgress = new Map<ts.Type, { referred: boolean }>();
  private defName = new Map<ts.Type, string>();
  private usedNames = new Set<string>();

  constructor(private readonly checker: ts.TypeChecker, private readonly location: ts.Node) {}

  // The schema of a top type, with the named definitions that recursion made under $defs.
  emit(type: ts.Type, withTypeDocs = false): any {
    const schema = this.schemaOf(type, '$');
    if (withTypeDocs) {
      const sym = type.aliasSymbol ?? type.getSymbol();
      if (sym) this.mergeDocs(schema, sym);
    }
    if (this.defs.size) {
      schema.$defs = {};
      for (const [t, s] of this.defs) schema.$defs[this.defName.get(t)!] = s;
    }
    return schema;
  }

  private ref(type: ts.Type): any {
    let name = this.defName.get(type);
    if (name === undefined) {
      const base = type.aliasSymbol?.name ?? type.getSymbol()?.name ?? 'Schema';
      name = base;
      for (let n = 2; this.usedNames.has(name); n++) name = base + n;
      this.usedNames.add(name);
      this.defName.set(type, name);
    }
    return { $ref: '#/$defs/' + name };
  }

  private schemaOf(type: ts.Type, path: string): any {
    if (this.defs.has(type)) return this.ref(type);
    const building = this.inProgress.get(type);
    if (building) {
      building.referred = true;
      return this.ref(type);
    }
    const f = type.flags;
    const refuse = (reason: string): never => {
      throw new SchemaRejection(reason, path);
    };
    if (f & ts.TypeFlags.Any) refuse("type 'any' is not allowed; use 'unknown' or a concrete type");
    if (f & ts.TypeFlags.Unknown) return {};
    if (f & ts.TypeFlags.Never) refuse("type 'never' cannot be represented");
    if (isUndefinedLike(type)) refuse(UNDEFINED_ONLY);
    if (f & ts.TypeFlags.Null) return { type: 'null' };
    if (f & ts.TypeFlags.BooleanLiteral) return { const: (type as any).intrinsicName === 'true' };
    if (f & ts.TypeFlags.Boolean) return { type: 'boolean' };
    if (f & (ts.TypeFlags.StringLiteral | ts.TypeFlags.NumberLiteral)) return { const: (type as ts.LiteralType).value };
    if (f & ts.TypeFlags.String) return { type: 'string' };
    if (f & ts.TypeFlags.Number) return { type: 'number' };
    if (f & ts.TypeFlags.BigIntLike) refuse("'bigint' is not JSON-serializable");
    if (f & ts.TypeFlags.ESSymbolLike) refuse("'symbol' is not JSON-serializable");
    if (f & (ts.TypeFlags.Union | ts.TypeFlags.Intersection | ts.TypeFlags.Object)) return this.composite(type, path);
    return refuse('type is not JSON-serializable');
  }

  private composite(type: ts.Type, path: string): any {
    const mark = { referred: false };
    this.inProgress.set(type, mark);
    let schema: any;
    try {
      if (type.isUnion()) schema = this.union(type.types, path);
      else if (type.isIntersection()) schema = this.intersection(type, path);
      else schema = this.object(type, path);
    } finally {
      this.inProgress.delete(type);
    }
    if (!mark.referred) return schema;
    this.defs.set(type, schema);
    return this.ref(type);
  }

  private union(members: readonly ts.Type[], path: string): any {
    if (members.length > MAX_UNION_MEMBERS)
      throw new SchemaRejection(`union has too many members (${members.length} > ${MAX_UNION_MEMBERS})`, path);
    if (members.some(isUndefinedLike)) throw new SchemaRejection(UNDEFINED_ONLY, path);
    if (members.every(isEnumValue))
      return {
        enum: members.map((m) =>
          m.flags & ts.TypeFlags.Null ? null : m.flags & ts.TypeFlags.BooleanLiteral ? (m as any).intrinsicName === 'true' : (m as ts.LiteralType).value,
        ),
      };
    return { anyOf: members.map((m, i) => this.schemaOf(m, path + '|' + i)) };
  }

  private intersection(type: ts.IntersectionType, path: string): any {
    for (const m of type.types) {
      if (m.flags & ts.TypeFlags.StringLike) return { type: 'string' };
      if (m.flags & ts.TypeFlags.NumberLike) return { type: 'number' };
      if (m.flags & ts.TypeFlags.BooleanLike) return { type: 'boolean' };
    }
    if (this.checker.getSignaturesOfType(type, ts.SignatureKind.Call).length)
      throw new SchemaRejection('function types are not JSON-serializable', path);
    return this.objectSchema(type, path);
  }

  private object(type: ts.Type, path: string): any {
    const c = this.checker;
    if (c.isArrayType(type)) {
      const el = c.getTypeArguments(type as ts.TypeReference)[0];
      return { type: 'array', items: el ? this.schemaOf(el, path + '[]') : {} };
    }
    if (c.isTupleType(type)) {
      const ref = type as ts.TypeReference;
      const target = ref.target as ts.TupleType;
      const args = c.getTypeArguments(ref);
      const prefixItems: any[] = [];
      let rest: any;
      let minItems = 0;
      args.forEach((el, i) => {
        const flag = target.elementFlags[i] ?? ts.ElementFlags.Required;
        if (flag & ts.ElementFlags.Variable) {
          if (rest === undefined) rest = this.schemaOf(el, path + '[' + i + ']');
          return;
        }
        if (flag & ts.ElementFlags.Required) minItems++;
        prefixItems.push(this.withoutUndefined(el, path + '[' + i + ']'));
      });
      const s: any = { type: 'array', prefixItems, minItems };
      if (rest !== undefined) s.items = rest;
      else s.maxItems = prefixItems.length;
      return s;
    }
    if (c.getSignaturesOfType(type, ts.SignatureKind.Call).length || c.getSignaturesOfType(type, ts.SignatureKind.Construct).length)
      throw new SchemaRejection('function types are not JSON-serializable', path);
    const sym = type.getSymbol();
    if (sym && UNSERIALIZABLE.has(sym.name)) throw new SchemaRejection(`'${sym.name}' is not JSON-serializable`, path);
    if (sym && sym.flags & ts.SymbolFlags.Class) throw new SchemaRejection('class instances are not JSON-serializable', path);
    const then = type.getProperty('then');
    if (then && c.getSignaturesOfType(c.getTypeOfSymbolAtLocation(then, this.location), ts.SignatureKind.Call).length)
      throw new SchemaRejection('Promise/thenable values are not JSON-serializable', path);
    return this.objectSchema(type, path);
  }

  // An optional member's or element's type without its undefined.
  private withoutUndefined(type: ts.Type, path: string): any {
    if (!type.isUnion()) return this.schemaOf(type, path);
    const rest = type.types.filter((m) => !isUndefinedLike(m));
    if (rest.length === type.types.length) return this.schemaOf(type, path);
    if (rest.length === 1) return this.schemaOf(rest[0], path);
    return this.union(rest, path);
  }

  private objectSchema(type: ts.Type, path: string): any {
    const s: any = { type: 'object' };
    const properties: Record<string, any> = {};
    const required: string[] = [];
    for (const p of this.checker.getPropertiesOfType(type)) {
      const pt = this.checker.getTypeOfSymbolAtLocation(p, this.location);
      const optional = !!(p.flags & ts.SymbolFlags.Optional);
      const ps = optional ? this.withoutUndefined(pt, path + '.' + p.name) : this.schemaOf(pt, path + '.' + p.name);
      this.mergeDocs(ps, p);
      properties[p.name] = ps;
      if (!optional) required.push(p.name);
    }
    if (Object.keys(properties).length) s.properties = properties;
    if (required.length) s.required = required;
    const index = this.checker.getIndexTypeOfType(type, ts.IndexKind.String);
    s.additionalProperties = index ? this.schemaOf(index, path + '[*]') : false;
    return s;
  }

  private mergeDocs(schema: any, sym: ts.Symbol): void {
    const doc = ts.displayPartsToString(sym.getDocumentationComment(this.checker)).trim();
    if (doc && schema.description === undefined) schema.description = doc;
    for (const tag of sym.getJsDocTags(this.checker)) {
      const text = ts.displayPartsToString(tag.text ?? []).trim();
      if (NUMBER_TAGS.includes(tag.name)) {
        const n = Number(text);
        if (text !== '' && Number.isFinite(n)) schema[tag.name] = n;
      } else if (tag.name === 'format' || tag.name === 'pattern') {
        if (text) schema[tag.name] = text;
      } else if (tag.name === 'default') {
        try {
          schema.default = JSON.parse(text);
        } catch {
          schema.default = text;
        }
      }
    }
  }
}

// The check-time schema step: the ask sites' result schemas (the run's ask specs) and a trial
// schema of every report item, each refusal a diagnostic at its call.
export function resultSchemas(
  checker: ts.TypeChecker,
  sites: { asks: any[]; reports: any[] },
): { diagnostics: { code: number; line: number; column: number; message: string }[]; askSpecs: Record<string, { typed: boolean; schema?: unknown }> } {
  const diagnostics: { code: number; line: number; column: number; message: string }[] = [];
  const askSpecs: Record<string, { typed: boolean; schema?: unknown }> = {};
  const attempt = (what: string, loc: any, make: () => any) => {
    try {
      return make();
    } catch (e) {
      if (!(e instanceof SchemaRejection)) throw e;
      diagnostics.push({ code: 9002, ...loc, message: `unsupported ${what}: ${e.reason}` + (e.path !== '$' ? ` (at ${e.path})` : '') });
      return undefined;
    }
  };
  for (const site of sites.asks) {
    const arg: ts.TypeNode | undefined = site.call.typeArguments?.[0];
    const type = arg ? checker.getTypeFromTypeNode(arg) : undefined;
    if (!type || type.flags === ts.TypeFlags.String) {
      askSpecs[site.id] = { typed: false };
      continue;
    }
    const schema = attempt('ask result type', site.loc, () => new SchemaEmitter(checker, site.call).emit(type, true));
    if (schema !== undefined) askSpecs[site.id] = { typed: true, schema };
  }
  for (const site of sites.reports) {
    if (!site.item) continue;
    attempt('report item type', site.loc, () => new SchemaEmitter(checker, site.call).emit(checker.getTypeAtLocation(site.item)));
  }
  return { diagnostics, askSpecs };
}

// Values are described briefly in violations: the kind and a short form of the value.
export function describeValue(v: unknown): string {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array(' + v.length + ')';
  if (typeof v === 'string') return 'string ' + JSON.stringify(v.length > 20 ? v.slice(0, 20) + '…' : v);
  if (typeof v === 'number') return 'number ' + v;
  if (typeof v === 'boolean') return 'boolean ' + v;
  if (v === undefined) return 'undefined';
  return 'object';
}

function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== typeof b || a === null || b === null || typeof a !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return a.length === (b as unknown[]).length && a.every((x, i) => deepEqual(x, (b as unknown[])[i]));
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  return ka.length === kb.length && ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && deepEqual((a as any)[k], (b as any)[k]));
}

const isType = (t: unknown, v: unknown): boolean => {
  switch (t) {
    case 'string': return typeof v === 'string';
    case 'number':
    case 'integer': return typeof v === 'number' && Number.isFinite(v);
    case 'boolean': return typeof v === 'boolean';
    case 'null': return v === null;
    case 'array': return Array.isArray(v);
    case 'object': return v !== null && typeof v === 'object' && !Array.isArray(v);
    default: return false;
  }
};

const own = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);
// Compiled patterns, kept for the process: the same few schemas are checked over and over.
const patterns = new Map<string, RegExp | null>();
function pattern(p: string): RegExp | null {
  let r = patterns.get(p);
  if (r === undefined) {
    try {
      r = new RegExp(p, 'u');
    } catch {
      r = null;
    }
    if (patterns.size < 1000) patterns.set(p, r);
  }
  return r;
}

function codePoints(t: string): number {
  let n = 0;
  for (let i = 0; i < t.length; i++, n++) {
    const c = t.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < t.length && (t.charCodeAt(i + 1) & 0xfc00) === 0xdc00) i++;
  }
  return n;
}

// The violations of a value against a schema; none when it is valid.
export function validate(schema: unknown, value: unknown): Violation[] {
  const root: any = schema;
  let out: Violation[] = [];
  const walk = (s: any, v: unknown, path: string, depth: number): void => {
    if (s === true || s === undefined || s === null || typeof s !== 'object') return;
    const add = (expected: string, got: string = describeValue(v)): void => {
      out.push({ expected, got, path });
    };
    if (depth > 256) return add('a value nested at most 256 deep', 'deeper');
    if (typeof s.$ref === 'string') {
      const m = /^#\/\$defs\/(.+)$/.exec(s.$ref);
      const target = m && root && typeof root.$defs === 'object' && root.$defs !== null && own(root.$defs, m[1]) ? root.$defs[m[1]] : undefined;
      if (target === undefined) add('schema ' + s.$ref, 'unresolved $ref');
      else walk(target, v, path, depth + 1);
    }
    if (own(s, 'const') && !deepEqual(v, s.const)) add(describeValue(s.const));
    if (Array.isArray(s.enum) && !s.enum.some((e: unknown) => deepEqual(v, e))) add('one of ' + s.enum.map(describeValue).join(', '));
    if (Array.isArray(s.anyOf)) {
      const outer = out;
      const fits = s.anyOf.some((m: unknown) => {
        out = [];
        walk(m, v, path, depth + 1);
        return out.length === 0;
      });
      out = outer;
      if (!fits) add('one of ' + s.anyOf.length + ' variants');
    }
    if (s.type !== undefined) {
      const types: unknown[] = Array.isArray(s.type) ? s.type : [s.type];
      if (!types.some((t) => isType(t, v))) return add(types.join(' | '));
    }
    if (s.type === 'object' && isType('object', v)) {
      const o = v as Record<string, unknown>;
      const props = s.properties !== null && typeof s.properties === 'object' ? s.properties : {};
      if (Array.isArray(s.required)) for (const r of s.required) if (typeof r === 'string' && !own(o, r)) out.push({ expected: 'present', got: 'missing', path: path + '.' + r });
      for (const k of Object.keys(o)) {
        if (own(props, k)) walk(props[k], o[k], path + '.' + k, depth + 1);
        else if (s.additionalProperties === false) out.push({ expected: 'no additional property', got: describeValue(o[k]), path: path + '.' + k });
        else if (s.additionalProperties !== null && typeof s.additionalProperties === 'object') walk(s.additionalProperties, o[k], path + '.' + k, depth + 1);
      }
    }
    if (s.type === 'array' && Array.isArray(v)) {
      const got = 'array(' + v.length + ')';
      if (typeof s.minItems === 'number' && v.length < s.minItems) add('at least ' + s.minItems + ' items', got);
      if (typeof s.maxItems === 'number' && v.length > s.maxItems) add('at most ' + s.maxItems + ' items', got);
      const prefix: unknown[] = Array.isArray(s.prefixItems) ? s.prefixItems : [];
      v.forEach((el, i) => walk(i < prefix.length ? prefix[i] : s.items, el, path + '[' + i + ']', depth + 1));
    }
    if (typeof v === 'string') {
      // JSON Schema counts a text's length in code points, as every other validator does.
      const length = typeof s.minLength === 'number' || typeof s.maxLength === 'number' ? codePoints(v) : 0;
      if (typeof s.minLength === 'number' && length < s.minLength) add('string length >= ' + s.minLength, 'length ' + length);
      if (typeof s.maxLength === 'number' && length > s.maxLength) add('string length <= ' + s.maxLength, 'length ' + length);
      if (typeof s.pattern === 'string') {
        const r = pattern(s.pattern);
        if (!r || !r.test(v)) add('match /' + s.pattern + '/');
      }
    }
    if (typeof v === 'number') {
      const got = 'number ' + v;
      if (s.type === 'integer' && !Number.isInteger(v)) add('integer', got);
      if (typeof s.minimum === 'number' && v < s.minimum) add('>= ' + s.minimum, got);
      if (typeof s.maximum === 'number' && v > s.maximum) add('<= ' + s.maximum, got);
      if (typeof s.exclusiveMinimum === 'number' && !(v > s.exclusiveMinimum)) add('> ' + s.exclusiveMinimum, got);
      if (typeof s.exclusiveMaximum === 'number' && !(v < s.exclusiveMaximum)) add('< ' + s.exclusiveMaximum, got);
    }
  };
  walk(schema, value, '$', 0);
  return out;
}
