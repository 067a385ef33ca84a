// Result schemas made from the script's types at check time, and the validator, against ajv as
// an independent JSON Schema 2020-12 implementation.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const w = require(process.env.MOLVEK_WORKER_BUNDLE);
const modules = process.env.MOLVEK_NODE_MODULES || path.join(__dirname, '..', '..', 'node_modules');
const Ajv2020 = require(path.join(modules, 'ajv/dist/2020')).default;

// The ask specs (or diagnostics) of a script whose asks have the given result types.
function specs(declarations, resultTypes, extra = '') {
  const asks = resultTypes.map((t, i) => `const r${i} = await s.ask<${t}>('q${i}');`).join('\n');
  const out = w.validateScript({ script: `${declarations}\nconst s = agent('s');\n${asks}\n${extra}\nreturn 1;` });
  return out.diagnostics ?? out.askSpecs;
}
const schemaOf = (declarations, type) => specs(declarations, [type])['ask#1'].schema;

test('interfaces, index signatures, recursion, literal unions and documentation become schemas', () => {
  assert.deepEqual(schemaOf('interface A { a: string; b?: number }', 'A'), {
    type: 'object',
    properties: { a: { type: 'string' }, b: { type: 'number' } },
    required: ['a'],
    additionalProperties: false,
  });
  assert.deepEqual(schemaOf('interface A { a: string; [k: string]: string }', 'A').additionalProperties, { type: 'string' });
  assert.deepEqual(schemaOf('interface Node { v: number; next?: Node }', 'Node'), {
    $ref: '#/$defs/Node',
    $defs: {
      Node: { type: 'object', properties: { v: { type: 'number' }, next: { $ref: '#/$defs/Node' } }, required: ['v'], additionalProperties: false },
    },
  });
  // Two recursive instantiations of one generic name get distinct definition names.
  const two = schemaOf('interface Node<T> { v: T; next?: Node<T> }', '{ a: Node<string>; b: Node<number> }');
  assert.deepEqual(Object.keys(two.$defs), ['Node', 'Node2']);
  assert.deepEqual(two.properties.b, { $ref: '#/$defs/Node2' });
  const e = schemaOf('', "'a' | 'b' | 1 | null");
  assert.deepEqual(Object.keys(e), ['enum']);
  assert.deepEqual(new Set(e.enum), new Set(['a', 'b', 1, null]));
  assert.deepEqual(schemaOf('', '[string, number?, ...boolean[]]'), {
    type: 'array', prefixItems: [{ type: 'string' }, { type: 'number' }], minItems: 1, items: { type: 'boolean' },
  });
  assert.deepEqual(schemaOf('', 'string & { __brand: 1 }'), { type: 'string' });
  assert.deepEqual(schemaOf('', 'string[]'), { type: 'array', items: { type: 'string' } });
  assert.deepEqual(specs('', ['string'])['ask#1'], { typed: false });
  const doc = schemaOf(
    '/** The verdict. */\ninterface V {\n  /** how sure\n   * @minimum 0\n   * @maximum 1\n   * @default 0.5\n   */\n  p: number;\n  /** @pattern ^[a-z]+$\n   * @default none */\n  tag: string;\n}',
    'V',
  );
  assert.equal(doc.description, 'The verdict.');
  assert.deepEqual(doc.properties.p, { type: 'number', description: 'how sure', minimum: 0, maximum: 1, default: 0.5 });
  assert.deepEqual(doc.properties.tag, { type: 'string', pattern: '^[a-z]+$', default: 'none' });
});

test('types without a JSON form are refused with 9002 at their call', () => {
  const rows = [
    ['any', "unsupported ask result type: type 'any' is not allowed; use 'unknown' or a concrete type"],
    ['string | undefined', "unsupported ask result type: 'undefined' is only allowed on optional properties"],
    ['{ when: Date }', "unsupported ask result type: 'Date' is not JSON-serializable (at $.when)"],
    ['{ f: () => void }', 'unsupported ask result type: function types are not JSON-serializable (at $.f)'],
    ['{ n: bigint }', "unsupported ask result type: 'bigint' is not JSON-serializable (at $.n)"],
    ['Promise<number>', "unsupported ask result type: 'Promise' is not JSON-serializable"],
    ['{ a: never }[]', "unsupported ask result type: type 'never' cannot be represented (at $[].a)"],
    ['Map<string, number>', "unsupported ask result type: 'Map' is not JSON-serializable"],
  ];
  for (const [type, message] of rows) {
    const d = specs('', [type]);
    assert.ok(Array.isArray(d), type);
    assert.deepEqual(d.map((x) => [x.code, x.line, x.message]), [[9002, 3, message]], type);
  }
  const many = Array.from({ length: 101 }, (_, i) => `{ k: ${i} }`).join(' | ');
  assert.equal(specs('', [many])[0].message, 'unsupported ask result type: union has too many members (101 > 100)');
  const report = w.validateScript({ script: "report({ at: new Map() });\nreturn 1;" }).diagnostics;
  assert.deepEqual(report.map((x) => [x.code, x.line, x.column]), [[9002, 1, 1]]);
  assert.equal(report[0].message, "unsupported report item type: 'Map' is not JSON-serializable (at $.at)");
  assert.equal(w.validateScript({ script: "report({ a: 1, b: ['x'] });\nreturn 1;" }).diagnostics, undefined);
});

test('violations name the path, what was expected and what came', () => {
  const s = schemaOf('interface A {\n  n: number;\n  /** @minimum 1 */\n  m?: number;\n  t?: string;\n}', 'A');
  assert.deepEqual(w.validate(s, { n: 'five' }), [{ expected: 'number', got: 'string "five"', path: '$.n' }]);
  assert.deepEqual(w.validate(s, { n: 1, m: 0 }), [{ expected: '>= 1', got: 'number 0', path: '$.m' }]);
  assert.deepEqual(w.validate(s, { n: 'abcdefghijklmnopqrstuvwxyz' })[0].got, 'string "abcdefghijklmnopqrst…"');
  assert.deepEqual(w.validate(s, { x: null }), [
    { expected: 'present', got: 'missing', path: '$.n' },
    { expected: 'no additional property', got: 'null', path: '$.x' },
  ]);
  assert.deepEqual(w.validate(s, [1]), [{ expected: 'object', got: 'array(1)', path: '$' }]);
  assert.deepEqual(w.validate({ $ref: '#/$defs/Gone' }, 1), [{ expected: 'schema #/$defs/Gone', got: 'unresolved $ref', path: '$' }]);
  assert.deepEqual(w.validate({ enum: ['a', 1] }, true), [{ expected: 'one of string "a", number 1', got: 'boolean true', path: '$' }]);
  assert.deepEqual(w.validate({ type: 'array', minItems: 2 }, [1]), [{ expected: 'at least 2 items', got: 'array(1)', path: '$' }]);
});

// Each emitted schema with values on both sides of it: validate finds no violation exactly when
// ajv accepts.
const table = [
  ['interface A { a: string; b?: number }', 'A', [{ a: 'x' }, { a: 'x', b: 2 }, { a: 1 }, {}, { a: 'x', c: 1 }, { a: 'x', b: null }, null, [],
    JSON.parse('{"a":"x","__proto__":{"b":1}}'), JSON.parse('{"__proto__":{"a":"x"}}'), { a: 'x', constructor: 1 }, { a: 'x', hasOwnProperty: 1 }]],
  ['interface A { [k: string]: number }', 'A', [{}, { x: 1 }, { x: '1' }, [], 'a']],
  ['interface T { v: number; kids: T[] }', 'T', [{ v: 1, kids: [] }, { v: 1, kids: [{ v: 2, kids: [] }] }, { v: 1, kids: [{ v: '2', kids: [] }] }, { v: 1 }]],
  ['interface N<T> { v: T; next?: N<T> }', '{ a: N<string>; b: N<number> }', [{ a: { v: 's' }, b: { v: 1, next: { v: 2 } } }, { a: { v: 1 }, b: { v: 1 } }, { a: { v: 's' }, b: { v: 1, next: { v: 'x' } } }]],
  ['', "'red' | 'green' | 3 | true | null", ['red', 3, true, null, 'blue', false, 4, {}]],
  ['', 'string | number[] | { k: boolean }', ['s', [1, 2], [], { k: true }, { k: 1 }, ['a'], 2, null]],
  ['', '[string, number?, ...boolean[]]', [['a'], ['a', 1], ['a', 1, true, false], [], [1], ['a', 'b'], ['a', 1, 2]]],
  ['', '[number, string]', [[1, 'a'], [1], [1, 'a', 2], ['a', 1]]],
  ['', 'unknown', [1, 'a', null, {}, []]],
  ['', '{ flag?: boolean; n: number | null }', [{ n: null }, { n: 1, flag: false }, { flag: true }, { n: 1, flag: 'no' }]],
  ['interface A {\n  /** @minimum 1\n   * @exclusiveMaximum 10 */\n  n: number;\n  /** @minLength 2\n   * @maxLength 3\n   * @pattern ^[a-z]+$ */\n  s: string;\n  /** @minItems 1\n   * @maxItems 2 */\n  l: string[] }', 'A',
    [{ n: 1, s: 'ab', l: ['x'] }, { n: 0, s: 'ab', l: ['x'] }, { n: 10, s: 'ab', l: ['x'] }, { n: 9.5, s: 'abc', l: ['x', 'y'] }, { n: 2, s: 'a', l: ['x'] }, { n: 2, s: 'abcd', l: ['x'] }, { n: 2, s: 'aB', l: ['x'] }, { n: 2, s: 'ab', l: [] }, { n: 2, s: 'ab', l: ['a', 'b', 'c'] }]],
  ['interface A {\n  /** @minLength 2\n   * @maxLength 2 */\n  s: string }', 'A', [{ s: '😀😀' }, { s: '😀' }, { s: 'a😀' }, { s: '😀😀😀' }, { s: '\ud83d' }, { s: '\ud83dx' }]],
  ['interface A {\n  /** @pattern ^.$ */\n  s: string }', 'A', [{ s: '😀' }, { s: 'ab' }, { s: 'é' }]],
  ['', "{ kind: 'a'; x: number } | { kind: 'b'; y: string }", [{ kind: 'a', x: 1 }, { kind: 'b', y: 's' }, { kind: 'a', y: 's' }, { kind: 'c' }]],
  ['', 'Record<string, string[]>', [{ a: ['x'] }, { a: 'x' }, {}]],
  ['', 'string & { readonly brand: unique symbol }', ['x', 1]],
];

test('validate agrees with ajv over a table of emitted schemas and values', () => {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  let checked = 0;
  for (const [decl, type, values] of table) {
    const schema = schemaOf(decl, type);
    const check = ajv.compile(schema);
    for (const v of values) {
      const ours = w.validate(schema, v);
      assert.equal(ours.length === 0, check(v), `${type} with ${JSON.stringify(v)}: ${JSON.stringify(ours)} vs ${JSON.stringify(check.errors)}`);
      checked++;
    }
  }
  assert.ok(checked > 70);
});

test('canonical JSON and the input hash', () => {
  assert.equal(w.hashInput('abc'), 'b6413aeb');
  assert.equal(w.canonicalJson({ b: 1, a: [undefined, { d: undefined, c: 'é' }], f: () => 1 }), '{"a":[null,{"c":"é"}],"b":1,"f":null}');
  assert.equal(w.hashInput({ b: 1, a: 2 }), w.hashInput({ a: 2, b: 1 }));
  // Code units above 255 fold in both bytes before the multiply.
  let h = 2166136261;
  for (const c of '"鱼"') {
    const u = c.charCodeAt(0);
    h ^= u & 0xff;
    h ^= u >>> 8;
    h = Math.imul(h, 16777619) >>> 0;
  }
  assert.equal(w.hashInput('鱼'), h.toString(16).padStart(8, '0'));
});
