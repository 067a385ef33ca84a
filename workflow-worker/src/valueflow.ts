// Value-flow analysis: abstract interpretation of the script that tells which script functions
// a call may invoke and which steps an await may wait for. Flow-insensitive and, per
// function, context-insensitive: every body is evaluated once per pass with placeholders for
// its parameters, and the passes repeat until nothing changes.
import ts from 'typescript';
import { CompileResult } from './compile';
import { FacadeSites, callbackSemantics, wrapperBody } from './sites';

export interface Oracle {
  callees(node: ts.Node): ts.Node[];
  argumentFns(node: ts.Node): ts.Node[];
  stepsAt(node: ts.Node): string[];
}

export const MAX_DEPTH = 8;
export const MAX_PASSES = 100;

interface Placeholder {
  fn: number;
  index: number;
  rest: boolean;
}

let changed = false;

class Summary {
  steps = new Set<string>();
  ph = new Map<string, Placeholder>();
  fns = new Set<ts.Node>();
  fields = new Map<string, Summary>();
  bound?: Summary[];
  aliases?: Set<Summary>;
  constructor(readonly persistent = false) {}
}

const phKey = (p: Placeholder) => `${p.fn}:${p.index}`;

// Merges src into dst; reports a change of a persistent summary through the pass flag.
function merge(dst: Summary, src: Summary | undefined, depth = 0): boolean {
  if (!src || src === dst) return false;
  let ch = false;
  for (const s of src.steps) if (!dst.steps.has(s)) (dst.steps.add(s), (ch = true));
  for (const [k, p] of src.ph) {
    const have = dst.ph.get(k);
    if (!have) (dst.ph.set(k, { ...p }), (ch = true));
    else if (p.rest && !have.rest) ((have.rest = true), (ch = true));
  }
  for (const f of src.fns) if (!dst.fns.has(f)) (dst.fns.add(f), (ch = true));
  if (src.aliases) {
    dst.aliases ??= new Set();
    for (const a of src.aliases) if (a !== dst && !dst.aliases.has(a)) (dst.aliases.add(a), (ch = true));
  }
  if (depth >= MAX_DEPTH) {
    for (const f of src.fields.values()) ch = merge(dst, flatten(f), depth) || ch;
    for (const b of src.bound ?? []) ch = merge(dst, flatten(b), depth) || ch;
  } else {
    for (const [name, f] of src.fields) {
      let t = dst.fields.get(name);
      if (!t) {
        t = new Summary(dst.persistent);
        dst.fields.set(name, t);
        ch = true;
      }
      ch = merge(t, f, depth + 1) || ch;
    }
    if (src.bound) {
      dst.bound ??= [];
      src.bound.forEach((b, i) => {
        if (i >= MAX_DEPTH) return void (ch = merge(dst, flatten(b), depth) || ch);
        if (!dst.bound![i]) ((dst.bound![i] = new Summary(dst.persistent)), (ch = true));
        ch = merge(dst.bound![i], b, depth + 1) || ch;
      });
    }
  }
  if (ch && dst.persistent) changed = true;
  return ch;
}

function flatten(s: Summary | undefined, seen = new Set<Summary>()): Summary {
  const out = new Summary();
  const go = (x: Summary) => {
    if (seen.has(x)) return;
    seen.add(x);
    for (const st of x.steps) out.steps.add(st);
    for (const [k, p] of x.ph) {
      const have = out.ph.get(k);
      if (!have) out.ph.set(k, { ...p });
      else if (p.rest) have.rest = true;
    }
    for (const f of x.fns) out.fns.add(f);
    for (const f of x.fields.values()) go(f);
    for (const b of x.bound ?? []) go(b);
  };
  if (s) go(s);
  return out;
}

function copy(s: Summary | undefined): Summary {
  const out = new Summary();
  if (s) merge(out, s);
  return out;
}

function fieldRead(s: Summary, name: string): Summary {
  const f = s.fields.get(name);
  if (!f) return flatten(s);
  const out = copy(f);
  for (const st of s.steps) out.steps.add(st);
  for (const [k, p] of s.ph) out.ph.set(k, { ...p });
  return out;
}

function join(...xs: (Summary | undefined)[]): Summary {
  const out = new Summary();
  for (const x of xs) merge(out, x);
  return out;
}

type Fn = ts.FunctionLikeDeclaration;

interface FnInfo {
  id: number;
  node: Fn;
  ret: Summary;
  paramActuals: Summary[];
  phCallActuals: Summary[];
}

const isFnNode = (n: ts.Node): n is Fn =>
  ts.isFunctionDeclaration(n) || ts.isFunctionExpression(n) || ts.isArrowFunction(n) || ts.isMethodDeclaration(n) ||
  ts.isConstructorDeclaration(n) || ts.isGetAccessorDeclaration(n) || ts.isSetAccessorDeclaration(n);

export function analyseValueFlow(compile: CompileResult, sites: FacadeSites) {
  const checker = compile.program.getTypeChecker();
  const file = compile.scriptFile;
  const body = wrapperBody(compile);
  const askByCall = new Map<ts.Node, string>([...sites.asks, ...sites.worldReads].map((s) => [s.call, s.id]));
  const agentCalls = new Set<ts.Node>(sites.actors.map((a) => a.call));
  const joinCalls = new Set<ts.Node>(sites.joins.map((j) => j.call));
  const iterByCall = new Map<ts.Node, any>(sites.iterations.filter((i) => i.form === 'array-method').map((i) => [i.call, i]));
  const inlineCallbacks = new Set<ts.Node>(sites.iterations.filter((i) => i.callback).map((i) => i.callback));

  // Function ids in walk order, inline iteration callbacks excepted.
  const fns = new Map<ts.Node, FnInfo>();
  const classes: ts.ClassLikeDeclaration[] = [];
  const number = (n: ts.Node) => {
    if (isFnNode(n) && n.body && !inlineCallbacks.has(n))
      fns.set(n, { id: fns.size, node: n, ret: new Summary(true), paramActuals: [], phCallActuals: [] });
    if (ts.isClassDeclaration(n) || ts.isClassExpression(n)) classes.push(n);
    ts.forEachChild(n, number);
  };
  ts.forEachChild(body, number);
  const byId = [...fns.values()];

  const env = new Map<ts.Symbol, Summary>();
  const instances = new Map<ts.Node, Summary>();
  const literals = new Map<ts.Node, Summary>();
  const thrown = new Summary(true);
  const awaited = new Map<number, Summary>();
  const applications = new Map<ts.Node, Map<ts.Node, 'callee' | 'argument'>>();
  const returns: Summary[] = [];

  const symbolOf = (n: ts.Node) => {
    let s = checker.getSymbolAtLocation(n);
    if (s && s.flags & ts.SymbolFlags.Alias) s = checker.getAliasedSymbol(s);
    return s;
  };
  const place = (s: ts.Symbol) => {
    let p = env.get(s);
    if (!p) env.set(s, (p = new Summary(true)));
    return p;
  };
  const bindSymbol = (s: ts.Symbol | undefined, v: Summary, isPlace: boolean) => {
    if (!s) return;
    if (isPlace && v.persistent && !env.has(s)) env.set(s, v);
    else merge(place(s), v);
  };
  const instance = (c: ts.Node) => {
    let i = instances.get(c);
    if (!i) instances.set(c, (i = new Summary(true)));
    return i;
  };
  const literal = (n: ts.Node) => {
    let l = literals.get(n);
    if (!l) literals.set(n, (l = new Summary(true)));
    return l;
  };
  const record = (call: ts.Node, f: ts.Node, how: 'callee' | 'argument') => {
    let m = applications.get(call);
    if (!m) applications.set(call, (m = new Map()));
    if (m.get(f) !== 'callee' && m.get(f) !== how) {
      m.set(f, how);
      changed = true;
    }
  };
  const awaitAt = (pos: ts.Node, v: Summary) => {
    const k = pos.getStart(file);
    let a = awaited.get(k);
    if (!a) awaited.set(k, (a = new Summary(true)));
    merge(a, v);
  };
  const classOf = (n: ts.Node): ts.ClassLikeDeclaration | undefined => {
    for (let p = n.parent; p; p = p.parent) if (ts.isClassLike(p)) return p;
    return undefined;
  };
  const scriptClass = (e: ts.Expression): ts.ClassLikeDeclaration | undefined => {
    const d = symbolOf(e)?.valueDeclaration;
    return d && ts.isClassLike(d) && d.getSourceFile() === file ? d : undefined;
  };
  const baseClass = (c: ts.ClassLikeDeclaration) => {
    const h = c.heritageClauses?.find((x) => x.token === ts.SyntaxKind.ExtendsKeyword)?.types[0];
    return h ? scriptClass(h.expression) : undefined;
  };
  const hasExtends = (c: ts.ClassLikeDeclaration) => !!c.heritageClauses?.some((x) => x.token === ts.SyntaxKind.ExtendsKeyword);

  // The place an expression denotes, if any.
  const placeOf = (e: ts.Expression): Summary | undefined => {
    while (ts.isParenthesizedExpression(e) || ts.isAsExpression(e) || ts.isSatisfiesExpression(e) || ts.isNonNullExpression(e)) e = e.expression;
    if (ts.isIdentifier(e)) {
      const s = symbolOf(e);
      return s ? place(s) : undefined;
    }
    if (e.kind === ts.SyntaxKind.ThisKeyword) {
      const c = classOf(e);
      return c ? instance(c) : undefined;
    }
    if (ts.isPropertyAccessExpression(e) || (ts.isElementAccessExpression(e) && literalKey(e.argumentExpression) !== undefined)) {
      const o = placeOf(e.expression);
      const name = ts.isPropertyAccessExpression(e) ? e.name.text : literalKey(e.argumentExpression)!;
      return o?.fields.get(name);
    }
    if (ts.isArrayLiteralExpression(e) || ts.isObjectLiteralExpression(e)) return literals.get(e);
    if (ts.isCallExpression(e) && joinCalls.has(e)) return literal(e);
    return undefined;
  };
  const rootPlace = (e: ts.Expression): Summary | undefined => {
    while (ts.isPropertyAccessExpression(e) || ts.isElementAccessExpression(e) || ts.isParenthesizedExpression(e) || ts.isNonNullExpression(e)) e = e.expression;
    return placeOf(e);
  };
  const literalKey = (k: ts.Expression): string | undefined =>
    ts.isStringLiteral(k) || ts.isNoSubstitutionTemplateLiteral(k) || ts.isNumericLiteral(k) ? String(k.text) : undefined;

  const writeField = (o: Summary, name: string, v: Summary, vPlace: Summary | undefined, depth = 0) => {
    const f = o.fields.get(name);
    if (vPlace && !f) o.fields.set(name, vPlace), (changed = true);
    else {
      let t = f;
      if (!t) o.fields.set(name, (t = new Summary(true)));
      merge(t, v);
      if (vPlace && vPlace !== t) merge(vPlace, t);
    }
    if (depth < MAX_DEPTH) for (const a of o.aliases ?? []) if (a !== o) writeField(a, name, v, vPlace, depth + 1);
  };

  const write = (target: ts.Expression, v: Summary, vPlace: Summary | undefined) => {
    while (ts.isParenthesizedExpression(target) || ts.isNonNullExpression(target) || ts.isAsExpression(target)) target = target.expression;
    if (ts.isIdentifier(target)) return bindSymbol(symbolOf(target), vPlace ?? v, !!vPlace);
    if (ts.isPropertyAccessExpression(target) || ts.isElementAccessExpression(target)) {
      const name = ts.isPropertyAccessExpression(target) ? target.name.text : literalKey(target.argumentExpression);
      const o = placeOf(target.expression);
      if (name === undefined) {
        if (ts.isElementAccessExpression(target)) evaluate(target.argumentExpression);
        const r = o ?? rootPlace(target.expression);
        if (r) merge(r, flatten(v));
        return;
      }
      if (o) writeField(o, name, v, vPlace);
      else {
        const r = rootPlace(target.expression);
        if (r) merge(r, flatten(v));
      }
      return;
    }
    if (ts.isArrayLiteralExpression(target) || ts.isObjectLiteralExpression(target)) destructure(target, v, vPlace);
  };

  // Patterns (declarations) and destructuring assignments.
  const destructure = (pat: ts.Node, v: Summary, vPlace: Summary | undefined) => {
    const take = (name: string) => {
      if (vPlace) {
        let f = vPlace.fields.get(name);
        if (!f) {
          f = new Summary(true);
          for (const s of vPlace.steps) f.steps.add(s);
          for (const [k, p] of vPlace.ph) f.ph.set(k, { ...p });
          vPlace.fields.set(name, f);
          changed = true;
        }
        return { v: f, p: f as Summary | undefined };
      }
      return { v: fieldRead(v, name), p: undefined };
    };
    if (ts.isIdentifier(pat)) return bindSymbol(symbolOf(pat), vPlace ?? v, !!vPlace);
    if (ts.isObjectBindingPattern(pat)) {
      for (const el of pat.elements) {
        if (el.dotDotDotToken) destructure(el.name, flatten(v), undefined);
        else {
          const prop = el.propertyName ?? el.name;
          const name = ts.isIdentifier(prop) || ts.isStringLiteral(prop) || ts.isNumericLiteral(prop) ? prop.text : undefined;
          const got = name !== undefined ? take(name) : { v: flatten(v), p: undefined };
          const val = el.initializer ? join(got.v, evaluate(el.initializer)) : got.v;
          destructure(el.name, val, el.initializer ? undefined : got.p);
        }
      }
      return;
    }
    if (ts.isArrayBindingPattern(pat)) {
      pat.elements.forEach((el, i) => {
        if (ts.isOmittedExpression(el)) return;
        if (el.dotDotDotToken) return destructure(el.name, flatten(v), undefined);
        const got = take(String(i));
        const val = el.initializer ? join(got.v, evaluate(el.initializer)) : got.v;
        destructure(el.name, val, el.initializer ? undefined : got.p);
      });
      return;
    }
    if (ts.isObjectLiteralExpression(pat)) {
      for (const p of pat.properties) {
        if (ts.isShorthandPropertyAssignment(p)) write(p.name, take(p.name.text).v, take(p.name.text).p);
        else if (ts.isPropertyAssignment(p) && (ts.isIdentifier(p.name) || ts.isStringLiteral(p.name))) {
          const got = take(p.name.text);
          write(p.initializer, got.v, got.p);
        } else if (ts.isSpreadAssignment(p)) write(p.expression, flatten(v), undefined);
      }
      return;
    }
    if (ts.isArrayLiteralExpression(pat)) {
      pat.elements.forEach((el, i) => {
        if (ts.isOmittedExpression(el)) return;
        if (ts.isSpreadElement(el)) return write(el.expression, flatten(v), undefined);
        const got = take(String(i));
        write(el, got.v, got.p);
      });
    }
  };

  // Placeholders of fn replaced by the arguments of one call.
  const instantiate = (s: Summary, fn: FnInfo, args: Summary[], depth = 0): Summary => {
    const out = new Summary();
    for (const st of s.steps) out.steps.add(st);
    for (const f of s.fns) out.fns.add(f);
    for (const [k, p] of s.ph) {
      if (p.fn !== fn.id) out.ph.set(k, { ...p });
      else if (p.rest) for (const a of args.slice(p.index)) merge(out, a);
      else merge(out, args[p.index]);
    }
    if (depth >= MAX_DEPTH) {
      for (const f of s.fields.values()) merge(out, instantiate(flatten(f), fn, args, depth));
    } else {
      for (const [n, f] of s.fields) out.fields.set(n, instantiate(f, fn, args, depth + 1));
      if (s.bound) out.bound = s.bound.map((b) => instantiate(b, fn, args, depth + 1));
    }
    return out;
  };

  const paramSymbols = (f: Fn) => f.parameters.map((p) => (ts.isIdentifier(p.name) ? symbolOf(p.name) : undefined));

  const invoke = (fnNode: ts.Node, call: ts.Node, args: Summary[], argExprs: (ts.Expression | undefined)[], how: 'callee' | 'argument'): Summary => {
    const info = fns.get(fnNode);
    if (!info) return new Summary();
    record(call, fnNode, how);
    const syms = paramSymbols(info.node);
    info.node.parameters.forEach((p, i) => {
      const a = p.dotDotDotToken ? join(...args.slice(i)) : args[i];
      info.paramActuals[i] ??= new Summary(true);
      merge(info.paramActuals[i], a);
      const s = syms[i];
      if (s && a && a.fns.size) {
        const fnsOnly = new Summary();
        for (const f of a.fns) fnsOnly.fns.add(f);
        merge(place(s), fnsOnly);
      }
      // Mutations of an object passed in come back to the caller's place.
      const e = argExprs[i];
      const ap = e ? placeOf(e) ?? (ts.isObjectLiteralExpression(e) || ts.isArrayLiteralExpression(e) ? literals.get(e) : undefined) : undefined;
      const pp = s ? env.get(s) : undefined;
      if (ap && pp && ap !== pp) merge(ap, instantiate(pp, info, args));
    });
    return instantiate(info.ret, info, args);
  };

  const external = (call: ts.Node, receiver: Summary | undefined, args: Summary[], callee: Summary | undefined): Summary => {
    const all = flatten(join(receiver, ...args));
    const plain = copy(all);
    plain.fns.clear();
    const out = copy(all);
    for (const f of flatten(join(...args)).fns) {
      const info = fns.get(f);
      if (!info) continue;
      merge(out, invoke(f, call, info.node.parameters.map(() => plain), [], 'argument'));
    }
    const called = [...flatten(join(...args)).ph.values(), ...(callee ? flatten(callee).ph.values() : [])];
    for (const p of called) {
      const info = byId[p.fn];
      if (!info) continue;
      info.phCallActuals[p.index] ??= new Summary(true);
      merge(info.phCallActuals[p.index], plain);
    }
    return out;
  };

  const argValues = (as: readonly ts.Expression[] | undefined) => {
    const vals: Summary[] = [];
    const exprs: (ts.Expression | undefined)[] = [];
    let tail: Summary | undefined;
    for (const a of as ?? []) {
      if (ts.isSpreadElement(a) || tail) {
        tail = join(tail, flatten(evaluate(ts.isSpreadElement(a) ? a.expression : a)));
        continue;
      }
      vals.push(evaluate(a));
      exprs.push(a);
    }
    if (tail) vals.push(tail);
    return { vals, exprs, tail };
  };

  const propertyDeclaredOutside = (e: ts.Expression) => {
    if (!ts.isPropertyAccessExpression(e)) return false;
    const s = checker.getSymbolAtLocation(e.name);
    return !!s?.declarations?.length && s.declarations.every((d) => d.getSourceFile() !== file);
  };

  const ordinaryCall = (n: ts.CallExpression | ts.NewExpression | ts.TaggedTemplateExpression, calleeV: Summary, receiver: Summary | undefined, args: Summary[], exprs: (ts.Expression | undefined)[]) => {
    const calleeExpr = ts.isTaggedTemplateExpression(n) ? n.tag : n.expression;
    if (propertyDeclaredOutside(calleeExpr) || !calleeV.fns.size) return external(n, receiver, args, calleeV);
    const out = new Summary();
    for (const f of calleeV.fns) {
      merge(out, invoke(f, n, args, exprs, 'callee'));
      if (calleeV.bound) merge(out, invoke(f, n, [...calleeV.bound, ...args], [], 'callee'));
    }
    return out;
  };

  const iteration = (n: ts.CallExpression, it: any): Summary => {
    const pa = n.expression as ts.Expression;
    const iteratedExpr: ts.Expression | undefined = it.iterated;
    const iterated = iteratedExpr ? evaluate(iteratedExpr) : new Summary();
    if (ts.isPropertyAccessExpression(pa) && iteratedExpr !== pa.expression) evaluate(pa.expression);
    const element = copy(flatten(iterated));
    const sem = it.semantics;
    const cbIndex = sem.callbacks[0];
    n.arguments.forEach((a, i) => {
      if (i !== cbIndex && !(sem.label === 'from' && i === 0)) evaluate(a);
    });
    const accArg = sem.accumulator !== undefined ? n.arguments[1] : undefined;
    const accPlace = accArg ? placeOf(accArg) : undefined;
    const acc = literal(n);
    const accValue = join(accArg ? accPlace ?? evaluate(accArg) : element, acc);
    if (accPlace) merge(accPlace, acc);
    const collected = new Summary();
    if (it.callback) {
      const cb = it.callback as Fn;
      cb.parameters.forEach((p, i) => {
        const v = i === sem.accumulator ? accValue : sem.elementParams?.[0] === i ? element : copy(element);
        destructure(p.name, v, undefined);
      });
      returns.push(collected);
      if (ts.isBlock(cb.body!)) cb.body.statements.forEach(statement);
      else merge(collected, evaluate(cb.body as ts.Expression));
      returns.pop();
    } else if (it.callbackExpr) {
      const v = evaluate(it.callbackExpr);
      for (const f of v.fns) {
        const info = fns.get(f);
        if (!info) continue;
        const used = Math.max(...sem.callbacks, ...(sem.elementParams ?? [0]), ...(sem.collectionParams ?? []), sem.accumulator ?? 0) + 1;
        const args = Array.from({ length: Math.max(used, info.node.parameters.length) }, (_, i) => (i === sem.accumulator ? accValue : copy(element)));
        merge(collected, invoke(f, n, args, [], 'argument'));
      }
    }
    merge(acc, collected);
    if (iteratedExpr) {
      const ip = placeOf(iteratedExpr);
      if (ip) for (const f of element.fields.values()) merge(ip, flatten(f));
    }
    return join(collected, element);
  };

  const call = (n: ts.CallExpression): Summary => {
    const e = n.expression;
    if (agentCalls.has(n)) return new Summary();
    if (e.kind === ts.SyntaxKind.SuperKeyword) {
      const c = classOf(n);
      const base = c && baseClass(c);
      const ctor = base && ctorOf(base);
      const { vals, exprs } = argValues(n.arguments);
      if (ctor) invoke(ctor, n, vals, exprs, 'callee');
      return new Summary();
    }
    const step = askByCall.get(n);
    if (step) {
      if (ts.isPropertyAccessExpression(e)) evaluate(e.expression);
      n.arguments.forEach(evaluate);
      const s = new Summary();
      s.steps.add(step);
      return s;
    }
    if (joinCalls.has(n)) {
      const r = literal(n);
      const a = n.arguments[0];
      if (a && ts.isArrayLiteralExpression(a) && !a.elements.some(ts.isSpreadElement)) {
        a.elements.forEach((el, i) => {
          const v = evaluate(el);
          const p = placeOf(el);
          let f = r.fields.get(String(i));
          if (!f) r.fields.set(String(i), (f = new Summary(true)));
          merge(f, v);
          if (p && p !== f) {
            f.aliases ??= new Set();
            if (!f.aliases.has(p)) (f.aliases.add(p), (changed = true));
          }
        });
      } else if (a) merge(r, flatten(evaluate(a)));
      return copy(r);
    }
    const it = iterByCall.get(n);
    if (it) return iteration(n, it);
    const named = (obj: string, m: string) => ts.isPropertyAccessExpression(e) && ts.isIdentifier(e.expression) && e.expression.text === obj && e.name.text === m;
    if (named('JSON', 'stringify')) return n.arguments[0] ? flatten(evaluate(n.arguments[0])) : new Summary();
    if (named('Promise', 'reject')) {
      const v = n.arguments[0] ? flatten(evaluate(n.arguments[0])) : new Summary();
      merge(thrown, v);
      return v;
    }
    if (named('Object', 'assign')) {
      const { vals } = argValues(n.arguments);
      const target = n.arguments[0] ? placeOf(n.arguments[0]) : undefined;
      if (target) for (const v of vals.slice(1)) merge(target, v);
      return join(...vals);
    }
    if (ts.isPropertyAccessExpression(e) && ['push', 'unshift', 'splice', 'set', 'add'].includes(e.name.text)) {
      const recv = evaluate(e.expression);
      const { vals, exprs } = argValues(n.arguments);
      const target = placeOf(e.expression) ?? rootPlace(e.expression);
      if (target) {
        const flat = flatten(join(...vals));
        merge(target, flat);
        for (const a of target.aliases ?? []) merge(a, flat);
      }
      const m = fieldRead(recv, e.name.text);
      return m.fns.size ? ordinaryCall(n, m, recv, vals, exprs) : new Summary();
    }
    if (ts.isPropertyAccessExpression(e) && ['call', 'apply', 'bind'].includes(e.name.text)) {
      const target = evaluate(e.expression);
      if (target.fns.size) {
        const { vals } = argValues(n.arguments);
        if (e.name.text === 'bind') {
          const out = new Summary();
          for (const f of target.fns) out.fns.add(f);
          out.bound = [...(target.bound ?? []), ...vals.slice(1)];
          return out;
        }
        const args = e.name.text === 'call' ? vals.slice(1) : Array.from({ length: 8 }, () => flatten(vals[1]));
        const out = new Summary();
        for (const f of target.fns) merge(out, invoke(f, n, [...(target.bound ?? []), ...args], [], 'callee'));
        return out;
      }
    }
    const sem = callbackSemantics(checker, n);
    let receiver: Summary | undefined;
    if (ts.isPropertyAccessExpression(e)) {
      receiver = evaluate(e.expression);
      if (sem && ['then', 'catch', 'finally'].includes(sem.label)) awaitAt(e.name, flatten(receiver));
    }
    const calleeV = ts.isPropertyAccessExpression(e) ? fieldRead(receiver!, e.name.text) : evaluate(e);
    const { vals, exprs } = argValues(n.arguments);
    return ordinaryCall(n, calleeV, receiver, vals, exprs);
  };

  const ctorOf = (c: ts.ClassLikeDeclaration): Fn | undefined => {
    for (let k: ts.ClassLikeDeclaration | undefined = c; k; k = baseClass(k)) {
      const ctor = k.members.find((m) => ts.isConstructorDeclaration(m) && m.body) as Fn | undefined;
      if (ctor) return ctor;
    }
    return undefined;
  };

  const newExpr = (n: ts.NewExpression): Summary => {
    const c = scriptClass(n.expression);
    const { vals, exprs } = argValues(n.arguments);
    if (c) {
      const ctor = ctorOf(c);
      const inst = instance(c);
      if (ctor) invoke(ctor, n, vals, exprs, 'callee');
      else if (hasExtends(c) && !baseClass(c)) merge(inst, external(n, undefined, vals, undefined));
      return copy(inst);
    }
    evaluate(n.expression);
    const out = external(n, undefined, vals, undefined);
    // What the callbacks' own parameters were called with (a promise's resolve) comes out too.
    for (const f of flatten(join(...vals)).fns) {
      const info = fns.get(f);
      if (info) for (const a of info.phCallActuals) merge(out, a);
    }
    return out;
  };

  function evaluate(n: ts.Expression | undefined): Summary {
    if (!n) return new Summary();
    if (ts.isIdentifier(n)) {
      const s = symbolOf(n);
      if (!s) return new Summary();
      const d = s.valueDeclaration;
      if (d && ts.isClassLike(d) && d.getSourceFile() === file) return copy(instance(d));
      if (n.text === 'arguments' && !env.has(s)) {
        for (let p = n.parent; p; p = p.parent) {
          if (isFnNode(p) && !ts.isArrowFunction(p)) {
            const info = fns.get(p);
            if (!info) break;
            const v = new Summary();
            v.ph.set(`${info.id}:0`, { fn: info.id, index: 0, rest: true });
            return v;
          }
        }
      }
      return env.has(s) ? copy(env.get(s)) : new Summary();
    }
    if (ts.isParenthesizedExpression(n) || ts.isAsExpression(n) || ts.isSatisfiesExpression(n) || ts.isNonNullExpression(n) || ts.isTypeAssertionExpression(n)) return evaluate(n.expression);
    if (ts.isFunctionExpression(n) || ts.isArrowFunction(n)) {
      const v = new Summary();
      v.fns.add(n);
      return v;
    }
    if (n.kind === ts.SyntaxKind.ThisKeyword || n.kind === ts.SyntaxKind.SuperKeyword) {
      const c = classOf(n);
      const k = c && (n.kind === ts.SyntaxKind.SuperKeyword ? baseClass(c) : c);
      return k ? copy(instance(k)) : new Summary();
    }
    if (ts.isPropertyAccessExpression(n)) return fieldRead(evaluate(n.expression), n.name.text);
    if (ts.isElementAccessExpression(n)) {
      const key = literalKey(n.argumentExpression);
      const o = evaluate(n.expression);
      if (key !== undefined) return fieldRead(o, key);
      evaluate(n.argumentExpression);
      return flatten(o);
    }
    if (ts.isBinaryExpression(n)) {
      const op = n.operatorToken.kind;
      if (op === ts.SyntaxKind.EqualsToken) {
        const v = evaluate(n.right);
        write(n.left, v, placeOf(n.right));
        return v;
      }
      if (op >= ts.SyntaxKind.FirstCompoundAssignment && op <= ts.SyntaxKind.LastCompoundAssignment) {
        const r = evaluate(n.right);
        const l = evaluate(n.left);
        write(n.left, r, undefined);
        return join(l, r);
      }
      if (op === ts.SyntaxKind.CommaToken) return (evaluate(n.left), evaluate(n.right));
      if (op === ts.SyntaxKind.AmpersandAmpersandToken || op === ts.SyntaxKind.BarBarToken || op === ts.SyntaxKind.QuestionQuestionToken) return join(evaluate(n.left), evaluate(n.right));
      return flatten(join(evaluate(n.left), evaluate(n.right)));
    }
    if (ts.isTemplateExpression(n)) return flatten(join(...n.templateSpans.map((s) => evaluate(s.expression))));
    if (ts.isTaggedTemplateExpression(n)) {
      const calleeV = evaluate(n.tag);
      const subs = ts.isTemplateExpression(n.template) ? n.template.templateSpans.map((s) => evaluate(s.expression)) : [];
      return ordinaryCall(n, calleeV, undefined, [new Summary(), ...subs], []);
    }
    if (ts.isYieldExpression(n)) {
      const r = returns[returns.length - 1];
      if (r) merge(r, evaluate(n.expression));
      return new Summary();
    }
    if (ts.isConditionalExpression(n)) {
      evaluate(n.condition);
      const out = join(evaluate(n.whenTrue), evaluate(n.whenFalse));
      const a = placeOf(n.whenTrue);
      const b = placeOf(n.whenFalse);
      if (a && b) {
        const p = literal(n);
        p.aliases ??= new Set();
        for (const x of [a, b]) if (!p.aliases.has(x)) (p.aliases.add(x), (changed = true));
        merge(p, out);
      }
      return out;
    }
    if (ts.isTypeOfExpression(n)) return flatten(evaluate(n.expression));
    if (ts.isPrefixUnaryExpression(n) || ts.isPostfixUnaryExpression(n)) return flatten(evaluate(n.operand));
    if (ts.isVoidExpression(n) || ts.isDeleteExpression(n)) return (evaluate(n.expression), new Summary());
    if (ts.isArrayLiteralExpression(n)) {
      const l = literal(n);
      const spreads = n.elements.filter(ts.isSpreadElement);
      if (!spreads.length) {
        n.elements.forEach((el, i) => {
          const v = evaluate(el);
          const p = placeOf(el);
          const f = l.fields.get(String(i));
          if (p && !f) (l.fields.set(String(i), p), (changed = true));
          else if (f !== p) {
            let t = f;
            if (!t) l.fields.set(String(i), (t = new Summary(true)));
            merge(t, v);
          }
        });
      } else if (n.elements.length === 1 && placeOf(spreads[0].expression)) {
        const p = placeOf(spreads[0].expression)!;
        for (const [k, f] of p.fields) if (!l.fields.has(k)) (l.fields.set(k, f), (changed = true));
        merge(l, p);
      } else for (const el of n.elements) merge(l, flatten(evaluate(ts.isSpreadElement(el) ? el.expression : el)));
      return copy(l);
    }
    if (ts.isObjectLiteralExpression(n)) {
      const l = literal(n);
      for (const p of n.properties) {
        if (ts.isPropertyAssignment(p) && (ts.isIdentifier(p.name) || ts.isStringLiteral(p.name) || ts.isNumericLiteral(p.name))) {
          writeField(l, p.name.text, evaluate(p.initializer), placeOf(p.initializer));
        } else if (ts.isShorthandPropertyAssignment(p)) {
          const s = checker.getShorthandAssignmentValueSymbol(p);
          if (s) writeField(l, p.name.text, copy(place(s)), place(s));
        } else if (ts.isSpreadAssignment(p)) {
          const sp = placeOf(p.expression);
          if (sp) for (const [k, f] of sp.fields) if (!l.fields.has(k)) (l.fields.set(k, f), (changed = true));
          merge(l, sp ?? evaluate(p.expression));
        } else if (ts.isMethodDeclaration(p) && (ts.isIdentifier(p.name) || ts.isStringLiteral(p.name))) {
          const v = new Summary();
          v.fns.add(p);
          writeField(l, p.name.text, v, undefined);
        } else if (ts.isGetAccessorDeclaration(p) && (ts.isIdentifier(p.name) || ts.isStringLiteral(p.name))) {
          const info = fns.get(p);
          if (info) writeField(l, p.name.text, copy(info.ret), undefined);
        } else if ((ts.isPropertyAssignment(p) || ts.isMethodDeclaration(p)) && ts.isComputedPropertyName(p.name)) {
          merge(l, flatten(evaluate(p.name.expression)));
          if (ts.isPropertyAssignment(p)) merge(l, flatten(evaluate(p.initializer)));
        }
      }
      return copy(l);
    }
    if (ts.isNewExpression(n)) return newExpr(n);
    if (ts.isSpreadElement(n)) return flatten(evaluate(n.expression));
    if (ts.isAwaitExpression(n)) {
      const v = evaluate(n.expression);
      const out = copy(v);
      const then = v.fields.get('then');
      if (then) for (const f of then.fns) for (const a of fns.get(f)?.phCallActuals ?? []) merge(out, a);
      awaitAt(n, out);
      return out;
    }
    if (ts.isCallExpression(n)) return call(n);
    if (ts.isClassExpression(n)) return copy(instance(n));
    ts.forEachChild(n, (c) => void (ts.isExpression(c) ? evaluate(c) : undefined));
    return new Summary();
  }

  const bindDeclaration = (d: ts.VariableDeclaration) => {
    if (!d.initializer) return;
    const v = evaluate(d.initializer);
    const p = placeOf(d.initializer);
    destructure(d.name, p ?? v, p);
  };

  function statement(s: ts.Statement): void {
    if (ts.isVariableStatement(s)) return s.declarationList.declarations.forEach(bindDeclaration);
    if (ts.isExpressionStatement(s)) return void evaluate(s.expression);
    if (ts.isReturnStatement(s)) {
      const r = returns[returns.length - 1];
      const v = evaluate(s.expression);
      if (r) merge(r, v);
      return;
    }
    if (ts.isIfStatement(s)) {
      evaluate(s.expression);
      statement(s.thenStatement);
      if (s.elseStatement) statement(s.elseStatement);
      return;
    }
    if (ts.isBlock(s)) return s.statements.forEach(statement);
    if (ts.isWhileStatement(s) || ts.isDoStatement(s)) return (evaluate(s.expression), statement(s.statement));
    if (ts.isSwitchStatement(s)) {
      evaluate(s.expression);
      for (const c of s.caseBlock.clauses) {
        if (ts.isCaseClause(c)) evaluate(c.expression);
        c.statements.forEach(statement);
      }
      return;
    }
    if (ts.isForStatement(s)) {
      if (s.initializer) ts.isVariableDeclarationList(s.initializer) ? s.initializer.declarations.forEach(bindDeclaration) : evaluate(s.initializer);
      evaluate(s.condition);
      evaluate(s.incrementor);
      return statement(s.statement);
    }
    if (ts.isForInStatement(s) || ts.isForOfStatement(s)) {
      const it = evaluate(s.expression);
      const element = copy(flatten(it));
      if (ts.isForOfStatement(s) && s.awaitModifier) awaitAt(s.expression, flatten(it));
      const init = s.initializer;
      const bound: ts.Node[] = [];
      if (ts.isVariableDeclarationList(init)) for (const d of init.declarations) (destructure(d.name, element, undefined), bound.push(d.name));
      else write(init, element, undefined);
      statement(s.statement);
      if (ts.isForOfStatement(s)) {
        const ip = placeOf(s.expression);
        if (ip) {
          for (const f of element.fields.values()) merge(ip, flatten(f));
          const names: ts.Identifier[] = [];
          const gather = (x: ts.Node): void => {
            if (ts.isIdentifier(x)) names.push(x);
            else ts.forEachChild(x, gather);
          };
          bound.forEach(gather);
          for (const id of names) {
            const sym = symbolOf(id);
            const p = sym && env.get(sym);
            if (p) for (const f of p.fields.values()) merge(ip, flatten(f));
          }
        }
      }
      return;
    }
    if (ts.isTryStatement(s)) {
      statement(s.tryBlock);
      if (s.catchClause) {
        const d = s.catchClause.variableDeclaration;
        if (d) destructure(d.name, copy(thrown), undefined);
        statement(s.catchClause.block);
      }
      if (s.finallyBlock) statement(s.finallyBlock);
      return;
    }
    if (ts.isThrowStatement(s)) return void merge(thrown, flatten(evaluate(s.expression)));
    if (ts.isLabeledStatement(s)) return statement(s.statement);
  }

  const evaluateClass = (c: ts.ClassLikeDeclaration) => {
    const inst = instance(c);
    const base = baseClass(c);
    if (base) merge(inst, instance(base));
    for (const m of c.members) {
      const name = m.name && (ts.isIdentifier(m.name) || ts.isStringLiteral(m.name)) ? m.name.text : undefined;
      if (ts.isPropertyDeclaration(m) && m.initializer) {
        const key = name ?? (m.name && ts.isComputedPropertyName(m.name) ? literalKey(m.name.expression) : undefined);
        if (key !== undefined) writeField(inst, key, evaluate(m.initializer), placeOf(m.initializer));
      } else if (ts.isClassStaticBlockDeclaration(m)) statement(m.body);
      else if (ts.isMethodDeclaration(m) && name !== undefined) {
        const v = new Summary();
        v.fns.add(m);
        writeField(inst, name, v, undefined);
      } else if (ts.isGetAccessorDeclaration(m) && name !== undefined) {
        const info = fns.get(m);
        if (info) writeField(inst, name, copy(info.ret), undefined);
      } else if (ts.isConstructorDeclaration(m)) {
        const info = fns.get(m);
        m.parameters.forEach((p, i) => {
          if (info && ts.isIdentifier(p.name) && ts.getCombinedModifierFlags(p) & ts.ModifierFlags.ParameterPropertyModifier) {
            const v = new Summary();
            v.ph.set(`${info.id}:${i}`, { fn: info.id, index: i, rest: false });
            writeField(inst, p.name.text, v, undefined);
          }
        });
      }
    }
  };

  const evaluateFunction = (info: FnInfo) => {
    const f = info.node;
    f.parameters.forEach((p, i) => {
      const v = new Summary();
      v.ph.set(`${info.id}:${i}`, { fn: info.id, index: i, rest: !!p.dotDotDotToken });
      if (ts.isIdentifier(p.name)) bindSymbol(symbolOf(p.name), v, false);
      else destructure(p.name, v, undefined);
      if (p.initializer) destructure(p.name, evaluate(p.initializer), undefined);
    });
    returns.push(info.ret);
    if (f.body && ts.isBlock(f.body)) f.body.statements.forEach(statement);
    else if (f.body) merge(info.ret, evaluate(f.body as ts.Expression));
    returns.pop();
  };

  let pass = 0;
  do {
    if (pass >= MAX_PASSES) throw new Error('taint analysis failed to converge after ' + MAX_PASSES + ' iterations');
    pass++;
    changed = false;
    for (const info of byId) {
      const f = info.node;
      if (ts.isFunctionDeclaration(f) && f.name) {
        const v = new Summary();
        v.fns.add(f);
        bindSymbol(symbolOf(f.name), v, false);
      }
    }
    body.statements.forEach(statement);
    for (const c of classes) evaluateClass(c);
    for (const info of byId) evaluateFunction(info);
  } while (changed);

  // Placeholders resolved through the recorded actual arguments.
  const resolve = (s: Summary): Summary => {
    const out = new Summary();
    const seen = new Set<string>();
    const go = (x: Summary) => {
      const flat = flatten(x);
      for (const st of flat.steps) out.steps.add(st);
      for (const p of flat.ph.values()) {
        const info = byId[p.fn];
        if (!info) continue;
        const idx = p.rest ? info.paramActuals.map((_, i) => i).filter((i) => i >= p.index) : [p.index];
        for (const i of idx) {
          const k = `${p.fn}:${i}`;
          if (seen.has(k)) continue;
          seen.add(k);
          if (info.paramActuals[i]) go(info.paramActuals[i]);
        }
      }
    };
    go(s);
    return out;
  };
  const awaitSettles = new Map<number, string[]>();
  for (const [pos, v] of awaited) awaitSettles.set(pos, [...resolve(v).steps]);

  const callees = (n: ts.Node) => [...(applications.get(n) ?? new Map()).entries()].filter(([, h]) => h === 'callee').map(([f]) => f);
  const argumentFns = (n: ts.Node) => [...(applications.get(n) ?? new Map()).entries()].filter(([, h]) => h === 'argument').map(([f]) => f);
  const stepsAt = (n: ts.Node) => awaitSettles.get(n.getStart(file)) ?? [];
  return { callees, argumentFns, stepsAt, applications, awaitSettles, passes: pass };
}
