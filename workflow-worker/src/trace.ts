// The step trace: the script walked in execution order, helpers inlined where they are called,
// with every issued step, phase marker, actor creation, jump and await point in a region tree.
import ts from 'typescript';
import { CompileResult } from './compile';
import { FacadeSites, callbackSemantics, wrapperBody } from './sites';
import { Oracle } from './valueflow';

export interface Region {
  id: string;
  kind: string;
  parent?: string;
  entered: boolean;
  exhaustive?: boolean;
  fallthrough?: boolean;
  strand?: boolean;
  recursive?: boolean;
  detached?: boolean;
  label?: string;
  loc: { column: number; line: number };
}

export interface TraceEvent {
  type: 'issue' | 'mark' | 'actor' | 'jump' | 'settle';
  regions: string[];
  step?: string;
  phase?: string;
  actor?: string;
  kind?: string;
  target?: string;
  joins?: string[];
}

// A script whose helpers call each other in layers expands exponentially when inlined; past
// this many events and regions it is refused instead of drawn.
export const MAX_TRACE_SIZE = 100000;
export const TRACE_TOO_LARGE = `workflow script expands to more than ${MAX_TRACE_SIZE} steps and regions when its helpers are inlined; call helpers from fewer places or loop over the work instead`;

export interface Trace {
  events: TraceEvent[];
  phases: { id: string; name: string }[];
  regions: Region[];
  root: string;
}

interface Strand {
  region: string;
  index: number;
  closed: boolean;
  steps: Set<string>;
}

type Fn = ts.SignatureDeclaration & { body?: ts.Node };

const isFunctionLike = (n: ts.Node): n is Fn =>
  ts.isFunctionDeclaration(n) || ts.isFunctionExpression(n) || ts.isArrowFunction(n) || ts.isMethodDeclaration(n) ||
  ts.isConstructorDeclaration(n) || ts.isGetAccessorDeclaration(n) || ts.isSetAccessorDeclaration(n);

const isAsync = (f: Fn) => (ts.getCombinedModifierFlags(f as ts.Declaration) & ts.ModifierFlags.Async) !== 0;

function fnName(f: Fn): string | undefined {
  if (ts.isConstructorDeclaration(f)) return (f.parent as ts.ClassLikeDeclaration).name?.text;
  if ((ts.isFunctionDeclaration(f) || ts.isFunctionExpression(f) || ts.isMethodDeclaration(f)) && f.name && ts.isIdentifier(f.name)) return f.name.text;
  if ((ts.isGetAccessorDeclaration(f) || ts.isSetAccessorDeclaration(f)) && ts.isIdentifier(f.name)) return f.name.text;
  const p = f.parent;
  if (p && ts.isVariableDeclaration(p) && p.initializer === f && ts.isIdentifier(p.name)) return p.name.text;
  return undefined;
}

const literalText = (n: ts.Node | undefined): string | undefined =>
  n && (ts.isStringLiteral(n) || ts.isNoSubstitutionTemplateLiteral(n)) ? n.text : undefined;

export function traceSteps(compile: CompileResult, sites: FacadeSites, oracle: Oracle): Trace {
  const checker = compile.program.getTypeChecker();
  const file = compile.scriptFile;
  const loc = (n: ts.Node) => compile.toScriptLoc(n.getStart(file));
  const stepByCall = new Map<ts.Node, string>();
  for (const s of [...sites.asks, ...sites.worldReads]) stepByCall.set(s.call, s.id);
  const actorByCall = new Map<ts.Node, string>(sites.actors.map((a) => [a.call, a.id]));
  const iterByCall = new Map<ts.Node, any>(sites.iterations.filter((i) => i.form === 'array-method').map((i) => [i.call, i]));
  const markerCalls = new Set<ts.Node>(sites.phases.map((p) => p.call));

  const scriptFn = (d: ts.Node | undefined): Fn | undefined =>
    d && isFunctionLike(d) && d.body && d.getSourceFile() === file ? d : undefined;
  const declaredCallee = (call: ts.Node): Fn | undefined =>
    ts.isCallExpression(call) || ts.isNewExpression(call) || ts.isTaggedTemplateExpression(call) ? scriptFn(checker.getResolvedSignature(call)?.declaration) : undefined;

  // Recursive functions: those that can reach themselves through calls.
  const calls = new Map<Fn, Set<Fn>>();
  const collect = (n: ts.Node, owner: Fn | undefined) => {
    if (isFunctionLike(n) && n.body) {
      calls.set(n, calls.get(n) ?? new Set());
      owner = n;
    } else if (owner && (ts.isCallExpression(n) || ts.isNewExpression(n) || ts.isTaggedTemplateExpression(n))) {
      const set = calls.get(owner)!;
      const d = declaredCallee(n);
      if (d) set.add(d);
      for (const f of [...oracle.callees(n), ...oracle.argumentFns(n)]) set.add(f as Fn);
    }
    ts.forEachChild(n, (c) => collect(c, owner));
  };
  collect(wrapperBody(compile), undefined);
  const recursive = new Set<Fn>();
  for (const f of calls.keys()) {
    const seen = new Set<Fn>();
    const todo = [...(calls.get(f) ?? [])];
    while (todo.length) {
      const g = todo.pop()!;
      if (g === f) {
        recursive.add(f);
        break;
      }
      if (seen.has(g)) continue;
      seen.add(g);
      todo.push(...(calls.get(g) ?? []));
    }
  }

  const regions: Region[] = [];
  const counts: Record<string, number> = {};
  const stack: string[] = [];
  const events: TraceEvent[] = [];
  const phases: { id: string; name: string }[] = [];
  const phaseByName = new Map<string, string>();
  let phase = 'unphased';
  const inlining: Fn[] = [];
  const walked = new Set<Fn>();
  const returnTargets: string[] = [];
  const throwTargets: string[] = [];
  let jumpTargets: { stmt: ts.Node; region: string; loop: boolean }[] = [];
  const recurLoops = new Map<Fn, string>();
  const issued = new Set<string>();
  const strands: Strand[] = [];
  const openStrands: Strand[] = [];
  const varStrands = new Map<ts.Symbol, Strand[]>();
  const joined = new Set<Strand>();
  const stepLog: string[] = [];

  const grow = () => {
    if (regions.length + events.length >= MAX_TRACE_SIZE) throw new Error(TRACE_TOO_LARGE);
  };
  const open = (kind: string, at: ts.Node, o: Partial<Region> = {}): string => {
    grow();
    const id = `${kind}#${(counts[kind] = (counts[kind] ?? 0) + 1)}`;
    const r: Region = { id, kind, entered: false, loc: loc(at), ...o };
    if (stack.length) r.parent = stack[stack.length - 1];
    regions.push(r);
    stack.push(id);
    return id;
  };
  const close = () => stack.pop();
  const emit = (e: Omit<TraceEvent, 'regions'>): void => {
    grow();
    events.push({ ...e, regions: [...stack] } as TraceEvent);
  };
  const openStrand = (region: string) => {
    const s: Strand = { region, index: strands.length, closed: false, steps: new Set() };
    strands.push(s);
    openStrands.push(s);
    return s;
  };
  const closeStrand = (s: Strand) => {
    s.closed = true;
    openStrands.splice(openStrands.lastIndexOf(s), 1);
  };

  const strandVars = (e: ts.Node | undefined, out: Set<Strand>) => {
    if (!e) return;
    if (ts.isParenthesizedExpression(e) || ts.isAsExpression(e) || ts.isSatisfiesExpression(e) || ts.isNonNullExpression(e) || ts.isSpreadElement(e)) return strandVars(e.expression, out);
    if (ts.isArrayLiteralExpression(e)) return e.elements.forEach((x) => strandVars(x, out));
    if (ts.isIdentifier(e)) {
      const s = checker.getSymbolAtLocation(e);
      for (const st of (s && varStrands.get(s)) ?? []) out.add(st);
      return;
    }
    if (ts.isCallExpression(e) && ts.isPropertyAccessExpression(e.expression) && ['all', 'allSettled', 'race', 'any'].includes(e.expression.name.text) &&
      ts.isIdentifier(e.expression.expression) && e.expression.expression.text === 'Promise') e.arguments.forEach((a) => strandVars(a, out));
  };

  const awaitPoint = (at: ts.Node, operand: ts.Node | undefined, strandsFrom: number, during: string[]) => {
    const js = new Set<Strand>();
    if (operand) {
      for (const s of strands.slice(strandsFrom)) js.add(s);
      strandVars(operand, js);
    }
    const steps = new Set([...during, ...oracle.stepsAt(at)]);
    for (const s of strands) if (s.closed && [...s.steps].some((x) => steps.has(x))) js.add(s);
    const joins = [...js].filter((s) => !joined.has(s)).sort((a, b) => a.index - b.index);
    joins.forEach((s) => joined.add(s));
    emit({ type: 'settle', joins: joins.map((s) => s.region) });
  };

  const isMarker = (st: ts.Statement) => ts.isExpressionStatement(st) && markerCalls.has(st.expression);
  const walkStatements = (sts: readonly ts.Statement[]) => {
    const saved = phase;
    for (const st of sts) {
      if (isMarker(st)) {
        const call = (st as ts.ExpressionStatement).expression as ts.CallExpression;
        const name = (literalText(call.arguments[0]) ?? '').trim();
        let id = phaseByName.get(name);
        if (!id) {
          id = `phase#${phases.length + 1}`;
          phases.push({ id, name });
          phaseByName.set(name, id);
        }
        phase = id;
        emit({ type: 'mark', phase: id });
      }
      walk(st);
    }
    phase = saved;
  };
  const walkBody = (b: ts.Node) => (ts.isBlock(b) ? walkStatements(b.statements) : walk(b));

  const inline = (f: Fn, at: ts.Node, o: { label?: string; strand?: boolean; deferred?: { at: ts.Node; steps: string[] } } = {}) => {
    if (inlining.includes(f)) {
      const loop = recurLoops.get(f);
      if (loop) emit({ type: 'jump', kind: 'recur', target: loop, phase });
      return;
    }
    walked.add(f);
    const label = fnName(f) ?? o.label;
    const depth = stack.length;
    if (recursive.has(f)) recurLoops.set(f, open('loop', at, { entered: true, recursive: true, label }));
    const strand = isAsync(f) || !!o.strand;
    const region = open('call', at, { entered: true, label, ...(strand ? { strand: true } : {}) });
    const s = strand ? openStrand(region) : undefined;
    if (o.deferred) awaitPoint(o.deferred.at, undefined, strands.length, o.deferred.steps);
    inlining.push(f);
    returnTargets.push(region);
    const savedJumps = jumpTargets;
    jumpTargets = [];
    if (f.body) walkBody(f.body);
    jumpTargets = savedJumps;
    returnTargets.pop();
    inlining.pop();
    if (s) closeStrand(s);
    recurLoops.delete(f);
    stack.length = depth;
  };

  const argumentFunctions = (node: ts.Node) => oracle.argumentFns(node) as Fn[];

  const callRule = (node: ts.CallExpression | ts.NewExpression | ts.TaggedTemplateExpression, exclude: Set<Fn>, calleeSteps: string[]) => {
    let callees = (oracle.callees(node) as Fn[]).filter((f) => !exclude.has(f));
    if (!callees.length && ts.isCallExpression(node)) {
      const d = declaredCallee(node);
      if (d && !exclude.has(d)) callees = [d];
    }
    if (callees.length === 1) inline(callees[0], node);
    else if (callees.length > 1) {
      open('choice', node, { entered: true, exhaustive: true });
      for (const f of callees) {
        open('branch', node);
        inline(f, node);
        close();
      }
      close();
    }
    if (ts.isTaggedTemplateExpression(node)) return;
    const sem = callbackSemantics(checker, node);
    for (const f of argumentFunctions(node).filter((x) => !exclude.has(x))) {
      const deferred = sem?.deferred;
      const method = ts.isPropertyAccessExpression(node.expression) ? node.expression : undefined;
      const o = { label: sem?.label, strand: deferred, deferred: deferred && method ? { at: method.name, steps: calleeSteps } : undefined };
      if (sem?.entered) inline(f, node, o);
      else {
        open('choice', node, { entered: true, exhaustive: false });
        open('branch', node);
        inline(f, node, o);
        close();
        close();
      }
    }
  };

  const recordStrands = (name: ts.BindingName | ts.Expression, from: number) => {
    const opened = strands.slice(from);
    if (!opened.length) return;
    const names: ts.Identifier[] = [];
    const gather = (n: ts.Node): void => {
      if (ts.isIdentifier(n)) names.push(n);
      else ts.forEachChild(n, gather);
    };
    gather(name);
    for (const id of names) {
      const s = checker.getSymbolAtLocation(id);
      if (s) varStrands.set(s, [...(varStrands.get(s) ?? []), ...opened]);
    }
  };

  const findJumpTarget = (label: ts.Identifier | undefined, isBreak: boolean) => {
    for (let i = jumpTargets.length - 1; i >= 0; i--) {
      const t = jumpTargets[i];
      if (label) {
        const p = t.stmt.parent;
        if (p && ts.isLabeledStatement(p) && p.label.text === label.text) return t.region;
      } else if (t.loop || isBreak) return t.region;
    }
    return undefined;
  };

  const loopBody = (stmt: ts.Node, entered: boolean, body: () => void) => {
    const region = open('loop', stmt, { entered });
    jumpTargets.push({ stmt, region, loop: true });
    body();
    jumpTargets.pop();
    close();
  };

  const forEntered = (n: ts.ForStatement): boolean => {
    const init = n.initializer;
    if (!init || !ts.isVariableDeclarationList(init) || init.declarations.length !== 1) return false;
    const d = init.declarations[0];
    const num = (e: ts.Expression | undefined): number | undefined => {
      if (!e) return undefined;
      if (ts.isNumericLiteral(e)) return Number(e.text);
      if (ts.isPrefixUnaryExpression(e) && e.operator === ts.SyntaxKind.MinusToken && ts.isNumericLiteral(e.operand)) return -Number(e.operand.text);
      return undefined;
    };
    const start = num(d.initializer);
    const c = n.condition;
    if (start === undefined || !ts.isIdentifier(d.name) || !c || !ts.isBinaryExpression(c) || !ts.isIdentifier(c.left) || c.left.text !== d.name.text) return false;
    const end = num(c.right);
    if (end === undefined) return false;
    if (c.operatorToken.kind === ts.SyntaxKind.LessThanToken) return start < end;
    if (c.operatorToken.kind === ts.SyntaxKind.LessThanEqualsToken) return start <= end;
    return false;
  };

  function walk(n: ts.Node | undefined): void {
    if (!n) return;
    if (isFunctionLike(n)) {
      if (n.name && ts.isComputedPropertyName(n.name)) walk(n.name);
      return;
    }
    if (ts.isBlock(n)) return walkStatements(n.statements);
    if (ts.isAwaitExpression(n)) {
      const from = strands.length;
      const mark = stepLog.length;
      walk(n.expression);
      return awaitPoint(n, n.expression, from, stepLog.slice(mark));
    }
    if (ts.isCallExpression(n)) {
      const mark = stepLog.length;
      walk(n.expression);
      const calleeSteps = stepLog.slice(mark);
      n.arguments.forEach(walk);
      const step = stepByCall.get(n);
      if (step) {
        issued.add(step);
        stepLog.push(step);
        for (let i = openStrands.length - 1; i >= 0; i--) {
          if (!openStrands[i].closed) {
            openStrands[i].steps.add(step);
            break;
          }
        }
        return emit({ type: 'issue', step, phase });
      }
      const actor = actorByCall.get(n);
      if (actor) return emit({ type: 'actor', actor });
      const it = iterByCall.get(n);
      const exclude = new Set<Fn>();
      if (it) {
        const cb = it.callback as Fn | undefined;
        const async = !!cb && isAsync(cb);
        const region = open('fanout', n, { entered: false, label: it.method, ...(async ? { strand: true } : {}) });
        if (cb) {
          exclude.add(cb);
          walked.add(cb);
          const s = async ? openStrand(region) : undefined;
          returnTargets.push(region);
          const savedJumps = jumpTargets;
          jumpTargets = [];
          walkBody(cb.body!);
          jumpTargets = savedJumps;
          returnTargets.pop();
          if (s) closeStrand(s);
        } else {
          for (const f of argumentFunctions(n)) {
            exclude.add(f);
            inline(f, n, { label: it.method });
          }
        }
        close();
      }
      return callRule(n, exclude, calleeSteps);
    }
    if (ts.isNewExpression(n) || ts.isTaggedTemplateExpression(n)) {
      ts.forEachChild(n, walk);
      return callRule(n, new Set(), []);
    }
    if (ts.isVariableDeclaration(n) && n.initializer) {
      const from = strands.length;
      walk(n.initializer);
      return recordStrands(n.name, from);
    }
    if (ts.isBinaryExpression(n)) {
      const op = n.operatorToken.kind;
      if (op === ts.SyntaxKind.EqualsToken && ts.isIdentifier(n.left)) {
        const from = strands.length;
        walk(n.right);
        return recordStrands(n.left, from);
      }
      if (op === ts.SyntaxKind.AmpersandAmpersandToken || op === ts.SyntaxKind.BarBarToken || op === ts.SyntaxKind.QuestionQuestionToken) {
        walk(n.left);
        open('choice', n, { entered: true, exhaustive: false });
        open('branch', n.right);
        walk(n.right);
        close();
        close();
        return;
      }
    }
    if (ts.isConditionalExpression(n)) {
      walk(n.condition);
      open('choice', n, { entered: true, exhaustive: true });
      for (const arm of [n.whenTrue, n.whenFalse]) {
        open('branch', arm);
        walk(arm);
        close();
      }
      close();
      return;
    }
    if (ts.isIfStatement(n)) {
      walk(n.expression);
      open('choice', n, { entered: true, exhaustive: !!n.elseStatement });
      for (const arm of [n.thenStatement, n.elseStatement]) {
        if (!arm) continue;
        open('branch', arm);
        walk(arm);
        close();
      }
      close();
      return;
    }
    if (ts.isSwitchStatement(n)) {
      walk(n.expression);
      const hasDefault = n.caseBlock.clauses.some((c) => ts.isDefaultClause(c));
      const region = open('choice', n, { entered: true, fallthrough: true, exhaustive: hasDefault });
      jumpTargets.push({ stmt: n, region, loop: false });
      for (const c of n.caseBlock.clauses) {
        if (ts.isCaseClause(c)) walk(c.expression);
        open('branch', c);
        walkStatements(c.statements);
        close();
      }
      jumpTargets.pop();
      close();
      return;
    }
    if (ts.isReturnStatement(n)) {
      walk(n.expression);
      return emit({ type: 'jump', kind: 'return', target: returnTargets[returnTargets.length - 1] ?? stack[0], phase });
    }
    if (ts.isThrowStatement(n)) {
      walk(n.expression);
      return emit({ type: 'jump', kind: 'throw', target: throwTargets[throwTargets.length - 1] ?? stack[0], phase });
    }
    if (ts.isBreakStatement(n) || ts.isContinueStatement(n)) {
      const target = findJumpTarget(n.label, ts.isBreakStatement(n));
      if (target) emit({ type: 'jump', kind: ts.isBreakStatement(n) ? 'break' : 'continue', target, phase });
      return;
    }
    if (ts.isTryStatement(n)) {
      open('try', n, { entered: true });
      throwTargets.push(open('attempt', n.tryBlock, { entered: true }));
      walk(n.tryBlock);
      throwTargets.pop();
      close();
      if (n.catchClause) {
        open('catch', n.catchClause, { entered: false });
        walk(n.catchClause.block);
        close();
      }
      if (n.finallyBlock) {
        open('finally', n.finallyBlock, { entered: true });
        walk(n.finallyBlock);
        close();
      }
      close();
      return;
    }
    if (ts.isForStatement(n)) {
      walk(n.initializer);
      walk(n.condition);
      walk(n.incrementor);
      return loopBody(n, forEntered(n), () => walk(n.statement));
    }
    if (ts.isForOfStatement(n) || ts.isForInStatement(n)) {
      walk(n.expression);
      return loopBody(n, false, () => {
        if (ts.isForOfStatement(n) && n.awaitModifier) awaitPoint(n.expression, n.expression, strands.length, []);
        walk(n.initializer);
        walk(n.statement);
      });
    }
    if (ts.isWhileStatement(n)) {
      walk(n.expression);
      return loopBody(n, false, () => walk(n.statement));
    }
    if (ts.isDoStatement(n)) {
      return loopBody(n, true, () => {
        walk(n.statement);
        walk(n.expression);
      });
    }
    ts.forEachChild(n, walk);
  }

  const body = wrapperBody(compile);
  const root = open('seq', body, { entered: true });
  walkStatements(body.statements);

  // Steps in functions that the walk never reached are placed in detached branches.
  phase = 'unphased';
  const steps = [...sites.asks, ...sites.worldReads].sort((a, b) => a.order - b.order);
  for (let changed = true; changed; ) {
    changed = false;
    for (const s of steps) {
      if (issued.has(s.id)) continue;
      let f: Fn | undefined;
      for (let p: ts.Node | undefined = s.call.parent; p && p !== body; p = p.parent) {
        if (isFunctionLike(p) && p.body && !walked.has(p)) {
          f = p;
          break;
        }
      }
      if (!f) continue;
      walked.add(f);
      stack.length = 1;
      const region = open('branch', f, { entered: false, detached: true, label: fnName(f) });
      returnTargets.push(region);
      jumpTargets = [];
      walkBody(f.body!);
      returnTargets.pop();
      stack.length = 1;
      changed = true;
    }
  }
  stack.length = 1;
  for (const s of steps) if (!issued.has(s.id)) {
    issued.add(s.id);
    emit({ type: 'issue', step: s.id, phase: 'unphased' });
  }
  return { events, phases, regions, root };
}
