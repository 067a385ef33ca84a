// The facade-site table and the checks that read it.
import ts from 'typescript';
import { CompileResult, Diagnostic, FACADE_FILE, ScriptLoc, WRAPPER_NAME, compileScript, compilerDiagnostics } from './compile';
import { CommandWord, RunFolder, readCommand } from './programs';

// Operation names and families of the facade members that reach the outside.
export const OPERATIONS: Record<string, Record<string, { op: string; family: 'read' | 'content' | 'preset' }>> = {
  files: { glob: { op: 'glob', family: 'read' }, read: { op: 'read', family: 'read' }, grep: { op: 'grep', family: 'read' } },
  git: {
    changedFiles: { op: 'git-changed-files', family: 'read' },
    diff: { op: 'git-diff', family: 'read' },
    status: { op: 'git-status', family: 'read' },
    log: { op: 'git-log', family: 'read' },
  },
  world: { run: { op: 'run', family: 'read' } },
  artifact: {
    file: { op: 'file', family: 'content' },
    markdown: { op: 'markdown', family: 'content' },
    chart: { op: 'chart', family: 'preset' },
    table: { op: 'table', family: 'preset' },
    metrics: { op: 'metrics', family: 'preset' },
    board: { op: 'board', family: 'preset' },
  },
};

export const SITED_MEMBERS = ['ask', 'glob', 'read', 'grep', 'changedFiles', 'diff', 'status', 'log', 'run', 'file', 'markdown', 'chart', 'table', 'metrics', 'board'];
export const MAX_ID_LENGTH = 64;
const ID_PATTERN = /^[A-Za-z0-9_.-]+$/;

export interface Semantics {
  label: string;
  callbacks: number[];
  elementParams?: number[];
  collectionParams?: number[];
  accumulator?: number;
  entered: boolean;
  deferred: boolean;
  multiplicity: 'each' | 'once';
}

const EACH_METHODS = ['map', 'flatMap', 'forEach', 'filter', 'some', 'every', 'find', 'findIndex', 'findLast', 'findLastIndex'];
const TIMERS = ['setTimeout', 'setInterval', 'setImmediate', 'queueMicrotask'];

export interface FacadeSites {
  asks: any[];
  artifacts: any[];
  worldReads: any[];
  joins: any[];
  actors: any[];
  reports: any[];
  phases: any[];
  iterations: any[];
}

const isLibFile = (f: ts.SourceFile) => /^\/?lib\..*\.d\.ts$/.test(f.fileName);

function resolved(checker: ts.TypeChecker, node: ts.Node): ts.Symbol | undefined {
  let s = checker.getSymbolAtLocation(node);
  if (s && s.flags & ts.SymbolFlags.Alias) s = checker.getAliasedSymbol(s);
  return s;
}

const declaredIn = (s: ts.Symbol | undefined, pred: (f: ts.SourceFile) => boolean) =>
  !!s?.declarations?.some((d) => pred(d.getSourceFile()));

const inFacade = (s: ts.Symbol | undefined) => declaredIn(s, (f) => f.fileName === FACADE_FILE || f.fileName === '/' + FACADE_FILE);

// The container of a facade declaration: the variable or interface that encloses it.
function facadeContainer(s: ts.Symbol): string | undefined {
  for (const d of s.declarations ?? []) {
    for (let n: ts.Node | undefined = d.parent; n; n = n.parent) {
      if (ts.isVariableDeclaration(n) && ts.isIdentifier(n.name)) return n.name.text;
      if ((ts.isInterfaceDeclaration(n) || ts.isTypeAliasDeclaration(n)) && n.name) return n.name.text;
      if (ts.isSourceFile(n)) break;
    }
  }
  return undefined;
}

export function facadeMember(checker: ts.TypeChecker, name: ts.Node): { container?: string; member: string } | undefined {
  const s = resolved(checker, name);
  if (!s || !inFacade(s)) return undefined;
  return { container: facadeContainer(s), member: s.name };
}

const literalText = (n: ts.Node | undefined): string | undefined =>
  n && (ts.isStringLiteral(n) || ts.isNoSubstitutionTemplateLiteral(n)) ? n.text : undefined;

// Which arguments of a call are callbacks, and how they run.
export function callbackSemantics(checker: ts.TypeChecker, call: ts.CallExpression | ts.NewExpression): Semantics | undefined {
  const callee = call.expression;
  const args = call.arguments ?? ts.factory.createNodeArray();
  if (ts.isNewExpression(call)) {
    if (ts.isIdentifier(callee) && callee.text === 'Promise' && args.length > 0 && declaredIn(resolved(checker, callee), isLibFile))
      return { label: 'Promise', callbacks: [0], entered: true, deferred: false, multiplicity: 'once' };
    return undefined;
  }
  if (ts.isPropertyAccessExpression(callee)) {
    const name = callee.name.text;
    const own = declaredIn(resolved(checker, callee.name), (f) => f.fileName.endsWith('workflow-script.ts'));
    if (name === 'from' && ts.isIdentifier(callee.expression) && callee.expression.text === 'Array') {
      if (args.length >= 2 && declaredIn(resolved(checker, callee.expression), isLibFile))
        return { label: 'from', callbacks: [1], elementParams: [0], entered: false, deferred: false, multiplicity: 'each' };
      return undefined;
    }
    if (own) return undefined;
    if (EACH_METHODS.includes(name))
      return { label: name, callbacks: [0], elementParams: [0], collectionParams: [2], entered: false, deferred: false, multiplicity: 'each' };
    if (name === 'reduce' || name === 'reduceRight')
      return { label: name, callbacks: [0], elementParams: [1], collectionParams: [3], accumulator: 0, entered: false, deferred: false, multiplicity: 'each' };
    if (name === 'sort') return { label: name, callbacks: [0], elementParams: [0, 1], entered: false, deferred: false, multiplicity: 'each' };
    if (name === 'then') return { label: name, callbacks: [0, 1], entered: false, deferred: true, multiplicity: 'once' };
    if (name === 'catch') return { label: name, callbacks: [0], entered: false, deferred: true, multiplicity: 'once' };
    if (name === 'finally') return { label: name, callbacks: [0], entered: true, deferred: true, multiplicity: 'once' };
    return undefined;
  }
  if (ts.isIdentifier(callee) && TIMERS.includes(callee.text) && declaredIn(resolved(checker, callee), isLibFile))
    return { label: callee.text, callbacks: [0], entered: false, deferred: true, multiplicity: 'once' };
  return undefined;
}

export function wrapperBody(compile: CompileResult): ts.Block {
  for (const st of compile.scriptFile.statements) {
    if (ts.isFunctionDeclaration(st) && st.name?.text === WRAPPER_NAME && st.body) return st.body;
  }
  throw new Error('workflow wrapper function ' + WRAPPER_NAME + ' not found');
}

export function collectFacadeSites(compile: CompileResult): FacadeSites {
  const checker = compile.program.getTypeChecker();
  const loc = (n: ts.Node) => compile.toScriptLoc(n.getStart(compile.scriptFile));
  const t: FacadeSites = { asks: [], artifacts: [], worldReads: [], joins: [], actors: [], reports: [], phases: [], iterations: [] };
  let order = 0;
  let known: Uses | undefined;
  const uses = () => (known ??= usesOf(checker, wrapperBody(compile)));
  const counts: Record<string, number> = {};
  const nextId = (kind: string) => `${kind}#${(counts[kind] = (counts[kind] ?? 0) + 1)}`;
  const visit = (node: ts.Node): void => {
    if (ts.isForOfStatement(node)) {
      t.iterations.push({ body: node, form: 'for-of', iterated: node.expression, loc: loc(node), order: order++ });
    } else if (ts.isCallExpression(node) && ts.isPropertyAccessExpression(node.expression)) {
      const pa = node.expression;
      const fm = facadeMember(checker, pa.name);
      const ops = fm?.container ? OPERATIONS[fm.container]?.[fm.member] : undefined;
      if (fm && fm.member === 'ask' && fm.container === 'Agent') {
        const r = pa.expression;
        let label = 'ask';
        const inner = ts.isParenthesizedExpression(r) ? r : r;
        if (ts.isCallExpression(inner) && ts.isIdentifier(inner.expression) && facadeMember(checker, inner.expression)?.member === 'agent' && literalText(inner.arguments[0]) !== undefined)
          label = visibleText(literalText(inner.arguments[0])!);
        else if (ts.isIdentifier(r)) label = visibleText(r.text);
        t.asks.push({ call: node, id: nextId('ask'), instructions: node.arguments[0], label, loc: loc(pa.name), order: order++, receiver: r });
      } else if (fm && ops && (ops.family === 'content' || ops.family === 'preset')) {
        const idText = literalText(node.arguments[0]);
        const e: any = { artifactIdExpr: node.arguments[0], call: node, id: nextId('artifact'), loc: loc(pa.name), op: ops.op, order: order++ };
        if (idText !== undefined) e.artifactId = idText;
        t.artifacts.push(e);
      } else if (fm && ops && ops.family === 'read') {
        const shown = ops.op === 'run' ? runShape(checker, node, uses) : readShape(node.arguments);
        const label = worldLabel(ops.op, shown);
        t.worldReads.push({ args: [...node.arguments], call: node, id: nextId('world-read'), label, shown, loc: loc(pa.name), op: ops.op, order: order++ });
      } else if ((pa.name.text === 'all' || pa.name.text === 'allSettled') && ts.isIdentifier(pa.expression) && pa.expression.text === 'Promise' && declaredIn(resolved(checker, pa.expression), isLibFile)) {
        t.joins.push({ arg: node.arguments[0], call: node, id: nextId('join'), loc: loc(pa.name), order: order++ });
      } else {
        iteration(node);
      }
    } else if (ts.isCallExpression(node)) {
      const fm = facadeMember(checker, node.expression);
      if (fm && !fm.container && fm.member === 'agent') t.actors.push({ call: node, id: nextId('actor'), loc: loc(node), order: order++ });
      else if (fm && !fm.container && fm.member === 'report') {
        const tag = literalText(node.arguments[1]);
        const e: any = { artifactIdExpr: node.arguments[1], call: node, id: nextId('report'), item: node.arguments[0], loc: loc(node), order: order++ };
        if (tag !== undefined) e.artifactId = tag;
        t.reports.push(e);
      } else if (fm && !fm.container && fm.member === 'phase') {
        const name = literalText(node.arguments[0]);
        const e: any = { call: node, loc: loc(node), nameExpr: node.arguments[0] };
        if (name !== undefined) e.name = name;
        t.phases.push(e);
      } else iteration(node);
    }
    ts.forEachChild(node, visit);
  };
  const iteration = (node: ts.CallExpression) => {
    const sem = callbackSemantics(checker, node);
    if (!sem || sem.multiplicity !== 'each') return;
    const cb = node.arguments[sem.callbacks[0]];
    if (!cb) return;
    const pa = node.expression;
    const iterated = sem.label === 'from' ? node.arguments[0] : ts.isPropertyAccessExpression(pa) ? pa.expression : undefined;
    const e: any = { call: node, form: 'array-method', iterated, loc: loc(node), method: sem.label, semantics: sem };
    if (ts.isArrowFunction(cb) || ts.isFunctionExpression(cb)) {
      e.body = cb.body;
      e.callback = cb;
    } else {
      e.body = cb;
      e.callbackExpr = cb;
    }
    e.order = order++;
    t.iterations.push(e);
  };
  ts.forEachChild(wrapperBody(compile), visit);
  return t;
}

const DELIVERY_9011 = 'Delivery recovery may only observe files and publish artifacts. Use args.delivery.completed and args.delivery.publications; do not rerun agents or commands.';

export function deliveryDiagnostics(sites: FacadeSites): Diagnostic[] {
  const hits = [...sites.actors, ...sites.asks, ...sites.worldReads.filter((w) => w.op === 'run')];
  return hits.map((s) => ({ code: 9011, ...s.loc, message: DELIVERY_9011 }));
}

const COMPLETION_9010 =
  'This workflow requires a primary artifact, but no artifact call can mark one. Publish the user-facing deliverable with { primary: true }, even for a single artifact: await artifact.markdown("report", body, { primary: true }). The workflow has not started; no subagents or tools have run. Conditional publication is still checked when the run completes.';

const optionsArg = (site: any) => site.call.arguments[OPERATIONS.artifact[site.call.expression.name.text]?.family === 'preset' ? 1 : 2];

export function checkCompletionPolicy(compile: CompileResult, sites: FacadeSites, policy: string): Diagnostic[] {
  if (policy !== 'require_primary_artifact') return [];
  const checker = compile.program.getTypeChecker();
  const trueType = (checker as any).getTrueType?.() as ts.Type | undefined;
  for (const site of sites.artifacts) {
    const opts: ts.Expression | undefined = optionsArg(site);
    if (!opts) continue;
    if (!ts.isObjectLiteralExpression(opts) || opts.properties.some((p) => ts.isSpreadAssignment(p))) return [];
    const type = checker.getTypeAtLocation(opts);
    const prop = type.getProperty('primary');
    const target = prop ? checker.getTypeOfSymbolAtLocation(prop, opts) : type.getStringIndexType();
    if (target && trueType && checker.isTypeAssignableTo(trueType, target)) return [];
  }
  const first = sites.artifacts[0];
  return [{ code: 9010, ...(first ? first.loc : { column: 1, line: 1 }), message: COMPLETION_9010 }];
}

// The analysis entry: compile again, then the reference check, then the three site checks.
export function analysisDiagnostics(script: string, compile: CompileResult, sites: FacadeSites, folder?: RunFolder): Diagnostic[] {
  const again = compileScript(script);
  const c = compilerDiagnostics(again.program);
  if (c.length) return c;
  const refs = checkFacadeReferences(compile, sites);
  if (refs.length) return refs;
  return [...checkWorldCommands(compile, sites, folder), ...checkArtifactSites(compile, sites), ...checkPhaseMarkers(compile, sites)];
}

// The preview lists every ask and outside-world call the script makes, and it lists at most this
// many: a script with more would run calls its reviewer never saw.
export const MAX_ACTION_SITES = 64;
const actionCountMessage = (n: number) =>
  `this script makes ${n} ask and outside-world calls (agent asks, files, git and world.run); a script may make at most ${MAX_ACTION_SITES}, because the preview confirmed before the run lists every one of them. Call one site in a loop or a helper over a list of inputs instead of writing each call out.`;

export function checkActionCount(sites: FacadeSites): Diagnostic[] {
  const all = [...sites.asks, ...sites.worldReads].sort((a, b) => a.order - b.order);
  if (all.length <= MAX_ACTION_SITES) return [];
  return [{ code: 9019, ...all[MAX_ACTION_SITES].loc, message: actionCountMessage(all.length) }];
}

export function dedupe(list: Diagnostic[]): Diagnostic[] {
  const seen = new Set<string>();
  return list.filter((d) => {
    const k = `${d.line}:${d.column}:${d.message}`;
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

const refMessage = (name: string) =>
  `facade function '${name}' may only be called directly; taking a reference to it defeats site identity (journal and replay key off call sites)`;
const retypeMessage = (name: string) =>
  `facade function '${name}' may only be called directly; retyping a facade value to a structurally-compatible non-facade type escapes site identity (the disguised '.${name}(...)' resolves to the local type and runs unsited)`;

const isFacadeFunction = (s: ts.Symbol | undefined) =>
  !!s && inFacade(s) && !!(s.flags & (ts.SymbolFlags.Function | ts.SymbolFlags.Method));

const inTypePosition = (n: ts.Node) => {
  for (let p: ts.Node | undefined = n.parent; p; p = p.parent) {
    if (ts.isTypeNode(p) && !ts.isExpressionWithTypeArguments(p)) return true;
    if (ts.isStatement(p) || ts.isSourceFile(p)) return false;
  }
  return false;
};

const isCallee = (n: ts.Node) => {
  let c: ts.Node = n;
  return !!c.parent && (ts.isCallExpression(c.parent) || ts.isNewExpression(c.parent)) && c.parent.expression === c;
};

// The sited member of the facade that a type carries, searched at most 4 levels below it.
type CarryMemo = Map<ts.Type, { remaining: number; found: string | undefined }>;

function carriedMember(checker: ts.TypeChecker, type: ts.Type, depth = 0, seen = new Set<ts.Type>(), memo: CarryMemo = new Map()): string | undefined {
  if (seen.has(type)) return undefined;
  seen.add(type);
  // A search that went at least as deep and found nothing, or found a member within fewer
  // levels, answers this one too.
  const remaining = 4 - depth;
  const known = memo.get(type);
  if (known && (known.found === undefined ? known.remaining >= remaining : known.remaining <= remaining)) return known.found;
  const found = carriedSearch(checker, type, depth, seen, memo);
  memo.set(type, { remaining, found });
  return found;
}

function carriedSearch(checker: ts.TypeChecker, type: ts.Type, depth: number, seen: Set<ts.Type>, memo: CarryMemo): string | undefined {
  for (const m of SITED_MEMBERS) {
    const p = type.getProperty(m);
    if (p && inFacade(p)) return m;
  }
  if (depth >= 4) return undefined;
  if (type.isUnionOrIntersection()) {
    for (const t of type.types) {
      const r = carriedMember(checker, t, depth + 1, seen, memo);
      if (r) return r;
    }
  }
  if (type.flags & ts.TypeFlags.Object && (type as ts.ObjectType).objectFlags & ts.ObjectFlags.Reference) {
    for (const t of checker.getTypeArguments(type as ts.TypeReference)) {
      const r = carriedMember(checker, t, depth + 1, seen, memo);
      if (r) return r;
    }
  }
  for (const p of checker.getPropertiesOfType(type)) {
    const decl = p.valueDeclaration ?? p.declarations?.[0];
    if (!decl) continue;
    const r = carriedMember(checker, checker.getTypeOfSymbolAtLocation(p, decl), depth + 1, seen, memo);
    if (r) return r;
  }
  return undefined;
}

export function checkFacadeReferences(compile: CompileResult, sites: FacadeSites): Diagnostic[] {
  const checker = compile.program.getTypeChecker();
  const at = (n: ts.Node) => compile.toScriptLoc(n.getStart(compile.scriptFile));
  const body = wrapperBody(compile);
  const walk = (fn: (n: ts.Node) => void) => {
    const v = (n: ts.Node): void => {
      fn(n);
      ts.forEachChild(n, v);
    };
    for (const st of body.statements) v(st);
  };
  const out: Diagnostic[] = [];

  // 1. References to facade functions that are not the callee of a call.
  const memberOfType = (type: ts.Type, name: string) => isFacadeFunction(type.getProperty(name));
  walk((n) => {
    if (ts.isPropertyAccessExpression(n)) {
      if (!inTypePosition(n) && !isCallee(n) && isFacadeFunction(resolved(checker, n.name))) out.push({ code: 9001, ...at(n.name), message: refMessage(n.name.text) });
    } else if (ts.isIdentifier(n)) {
      const p = n.parent;
      if (ts.isPropertyAccessExpression(p) && p.name === n) return;
      if (inTypePosition(n) || isCallee(n)) return;
      const s = ts.isShorthandPropertyAssignment(p) && p.name === n ? checker.getShorthandAssignmentValueSymbol(p) : resolved(checker, n);
      if (isFacadeFunction(s)) out.push({ code: 9001, ...at(n), message: refMessage(n.text) });
    } else if (ts.isBindingElement(n) && ts.isObjectBindingPattern(n.parent)) {
      const prop = n.propertyName ?? n.name;
      const name = ts.isIdentifier(prop) || ts.isStringLiteral(prop) ? prop.text : undefined;
      if (name !== undefined && memberOfType(checker.getTypeAtLocation(n.parent), name)) out.push({ code: 9001, ...at(n), message: refMessage(name) });
    } else if (ts.isBinaryExpression(n) && n.operatorToken.kind === ts.SyntaxKind.EqualsToken && ts.isObjectLiteralExpression(n.left)) {
      const rhs = checker.getTypeAtLocation(n.right);
      for (const p of n.left.properties) {
        if (ts.isShorthandPropertyAssignment(p) && memberOfType(rhs, p.name.text)) out.push({ code: 9001, ...at(p), message: refMessage(p.name.text) });
      }
    }
  });

  // 2. Calls of sited facade functions that the site table does not hold.
  const sited = new Set<ts.Node>([...sites.asks, ...sites.artifacts, ...sites.worldReads, ...sites.actors, ...sites.reports, ...sites.phases].map((x) => x.call));
  walk((n) => {
    if (!ts.isCallExpression(n) || sited.has(n)) return;
    const decl = checker.getResolvedSignature(n)?.declaration;
    if (!decl || !(decl.getSourceFile().fileName === FACADE_FILE) || !('name' in decl) || !decl.name || !ts.isIdentifier(decl.name as ts.Node)) return;
    const member = (decl.name as ts.Identifier).text;
    const sym = (decl as any).symbol as ts.Symbol | undefined;
    const container = sym ? facadeContainer(sym) : undefined;
    const ok = container === undefined ? member === 'agent' || member === 'report' : container === 'Agent' ? member === 'ask' : !!OPERATIONS[container]?.[member];
    if (ok) out.push({ code: 9001, ...at(n.expression), message: refMessage(member) });
  });

  // 3. Facade values retyped to types that do not carry the facade member.
  // Types repeat across a script: each is searched once.
  const memo: CarryMemo = new Map();
  const carries = (t: ts.Type) => carriedMember(checker, t, 0, new Set(), memo);
  const check = (source: ts.Node, target: ts.Type | undefined) => {
    if (!target) return;
    const m = carries(checker.getTypeAtLocation(source));
    if (!m || carries(target)) return;
    const named = SITED_MEMBERS.find((x) => target.getProperty(x)) ?? m;
    out.push({ code: 9001, ...at(source), message: retypeMessage(named) });
  };
  const ASSIGN = [ts.SyntaxKind.EqualsToken, ts.SyntaxKind.BarBarEqualsToken, ts.SyntaxKind.AmpersandAmpersandEqualsToken, ts.SyntaxKind.QuestionQuestionEqualsToken];
  walk((n) => {
    if (ts.isAsExpression(n) || ts.isSatisfiesExpression(n)) check(n.expression, checker.getTypeFromTypeNode(n.type));
    else if ((ts.isCallExpression(n) || ts.isNewExpression(n)) && n.arguments) {
      for (const a of n.arguments) check(a, checker.getContextualType(a));
    } else if (ts.isReturnStatement(n) && n.expression) check(n.expression, checker.getContextualType(n.expression));
    else if (ts.isArrowFunction(n) && !ts.isBlock(n.body)) check(n.body, checker.getContextualType(n.body));
    else if (ts.isVariableDeclaration(n) && n.type && n.initializer) check(n.initializer, checker.getTypeFromTypeNode(n.type));
    else if (ts.isBinaryExpression(n) && ASSIGN.includes(n.operatorToken.kind)) {
      const l = n.left;
      if (!ts.isIdentifier(l) && !ts.isPropertyAccessExpression(l) && !ts.isElementAccessExpression(l)) return;
      const lt = checker.getTypeAtLocation(l);
      if (ts.isIdentifier(l) && lt.flags & ts.TypeFlags.Any) {
        const d = resolved(checker, l)?.valueDeclaration;
        if (d && ts.isVariableDeclaration(d) && !d.type) return;
      }
      check(n.right, lt);
    }
  });
  return dedupe(out);
}

const MSG_9003 =
  'world.run\'s first argument must be a compile-time string literal ("lean" or a no-substitution template): the script\'s command set is shown to the user at confirmation and only those commands are executable. Move the command name out of the variable/template, and put runtime values in the args array instead.';
const MSG_9016 =
  'world.run 通过 run_process 直接执行普通程序，不能启动 shell 解释器。需要重定向、管道或命令串时，将任务交给 agent(...).ask(...)，让子代理使用已授权的 run_shell；等待可用 world.run("sleep", ["10"])。';
const MSG_9017 =
  'world.run 不能执行内联 Python（python -c 或 uv run python -c）。将任务交给子代理：用已授权的 write 工具保存 .py 文件，再用 run_process 执行该文件；也可用文件工具或 run_shell 完成不需要 Python 的操作。临时文件位置须遵守用户的目录约束。';
const SHELLS = ['sh', 'bash', 'zsh', 'dash', 'fish', 'nu', 'xonsh', 'pwsh', 'powershell', 'elvish', 'ion', 'cmd'];

export function normaliseCommand(cmd: string): string {
  let n = cmd.trim();
  const cut = Math.max(n.lastIndexOf('/'), n.lastIndexOf('\\'));
  if (cut >= 0) n = n.slice(cut + 1);
  n = n.toLowerCase();
  for (const ext of ['.exe', '.cmd', '.bat', '.ps1']) {
    if (n.endsWith(ext)) {
      n = n.slice(0, -ext.length);
      break;
    }
  }
  return n;
}

// The words of a command list, one per position: a string literal (through parentheses and
// const names) is its text, anything else null, decided at run time; a spread of a list that is
// not itself known opens the list, and only as its last element. A name is followed to its list
// only when nothing in the script can change that list; one that may be changed is `changed`,
// and a site that cannot be read this way says why.
export interface CommandWords {
  words: (string | null)[];
  open: boolean;
  undecided?: string;
}

// Each use of a name, found once per script.
type Uses = Map<ts.Symbol, ts.Identifier[]>;

function usesOf(checker: ts.TypeChecker, root: ts.Node): Uses {
  const out: Uses = new Map();
  const walk = (n: ts.Node): void => {
    if (ts.isIdentifier(n)) {
      const p = n.parent;
      const s = ts.isShorthandPropertyAssignment(p) && p.name === n ? checker.getShorthandAssignmentValueSymbol(p) : checker.getSymbolAtLocation(n);
      if (s && !(s.valueDeclaration && (s.valueDeclaration as ts.NamedDeclaration).name === n)) {
        const l = out.get(s);
        if (l) l.push(n);
        else out.set(s, [n]);
      }
    }
    ts.forEachChild(n, walk);
  };
  walk(root);
  return out;
}

const innerOf = (e: ts.Expression): ts.Expression => {
  while (ts.isParenthesizedExpression(e) || ts.isAsExpression(e) || ts.isSatisfiesExpression(e) || ts.isNonNullExpression(e)) e = e.expression;
  return e;
};

// A use that only reads a list: the words argument of a command, a spread into another list, a
// for-of over it, or a read of its length, an element, a method that takes no callback or one whose
// callback is handed the elements and not the list. Any other use (push, an element written, a
// second name, a call of the script's own) may change it.
const READ_ONLY_MEMBERS = ['length', 'join', 'includes', 'indexOf', 'lastIndexOf', 'at', 'slice', 'concat', 'toString'];

function isWriteTarget(n: ts.Node): boolean {
  // A place inside a destructuring pattern is written by the assignment the pattern is of.
  while (ts.isArrayLiteralExpression(n.parent) || ts.isObjectLiteralExpression(n.parent) || ts.isPropertyAssignment(n.parent) || ts.isShorthandPropertyAssignment(n.parent) || ts.isSpreadElement(n.parent) || ts.isSpreadAssignment(n.parent) || ts.isParenthesizedExpression(n.parent)) n = n.parent;
  const p = n.parent;
  if (ts.isBinaryExpression(p)) return p.left === n && p.operatorToken.kind >= ts.SyntaxKind.FirstAssignment && p.operatorToken.kind <= ts.SyntaxKind.LastAssignment;
  if (ts.isPrefixUnaryExpression(p) || ts.isPostfixUnaryExpression(p)) return p.operator === ts.SyntaxKind.PlusPlusToken || p.operator === ts.SyntaxKind.MinusMinusToken;
  return ts.isDeleteExpression(p) || ts.isForInStatement(p) || (ts.isForOfStatement(p) && p.initializer === n);
}

function readsOnly(checker: ts.TypeChecker, use: ts.Identifier, isWordsArgument: (n: ts.Node) => boolean): boolean {
  let n: ts.Node = use;
  while (ts.isParenthesizedExpression(n.parent) || ts.isAsExpression(n.parent) || ts.isSatisfiesExpression(n.parent) || ts.isNonNullExpression(n.parent)) n = n.parent;
  const p = n.parent;
  if (ts.isSpreadElement(p) || (ts.isForOfStatement(p) && p.expression === n) || isWordsArgument(n)) return true;
  if (ts.isElementAccessExpression(p) && p.expression === n) return !isWriteTarget(p) && !(ts.isCallExpression(p.parent) && p.parent.expression === p);
  if (ts.isPropertyAccessExpression(p) && p.expression === n && READ_ONLY_MEMBERS.includes(p.name.text)) {
    if (p.name.text === 'length') return !isWriteTarget(p);
    return ts.isCallExpression(p.parent) && p.parent.expression === p;
  }
  if (ts.isPropertyAccessExpression(p) && p.expression === n && ts.isCallExpression(p.parent) && p.parent.expression === p) return readsThroughCallback(checker, p.name.text, p.parent);
  return false;
}

// Built-in functions that read only their first argument, so that handed the list as their third
// they leave it as it is.
const FIRST_ARGUMENT_BUILTINS = ['Boolean', 'String', 'Number'];

// Whether a function expression names its arguments otherwise than by its parameters: its
// arguments object (which holds the list too) or its this.
function usesArgumentsOrThis(fn: ts.FunctionExpression): boolean {
  let found = false;
  const visit = (n: ts.Node): void => {
    if (found) return;
    if (n.kind === ts.SyntaxKind.ThisKeyword || (ts.isIdentifier(n) && n.text === 'arguments')) found = true;
    else ts.forEachChild(n, visit);
  };
  if (fn.body) visit(fn.body);
  return found;
}

// A method that hands a callback each element (map, filter, reduce and the like) reads the list,
// unless its callback is given the list itself: an arrow function, or a function expression that
// reads neither its arguments object nor its this, whose parameters stop before the list's, or a
// built-in that reads its first argument alone (filter(Boolean)), with nothing else passed that
// could be bound to it.
function readsThroughCallback(checker: ts.TypeChecker, method: string, call: ts.CallExpression): boolean {
  const each = EACH_METHODS.includes(method);
  if (!each && method !== 'reduce' && method !== 'reduceRight') return false;
  const [cb, ...rest] = call.arguments;
  if (!cb || rest.length > (each ? 0 : 1)) return false;
  if (ts.isIdentifier(cb) && each && FIRST_ARGUMENT_BUILTINS.includes(cb.text)) {
    const declared = checker.getSymbolAtLocation(cb)?.declarations ?? [];
    return declared.length > 0 && declared.every((d) => d.getSourceFile().fileName.startsWith('lib.'));
  }
  if (!ts.isArrowFunction(cb) && !(ts.isFunctionExpression(cb) && !cb.asteriskToken && !usesArgumentsOrThis(cb))) return false;
  const listParam = each ? 2 : 3;
  return cb.parameters.length <= listParam && !cb.parameters.some((x) => x.dotDotDotToken);
}

function commandWords(checker: ts.TypeChecker, expr: ts.Expression | undefined, uses: () => Uses, isWordsArgument: (n: ts.Node) => boolean): CommandWords {
  const words: (string | null)[] = [];
  const seen = new Set<ts.Symbol>();
  // A const name of a string literal is that text; other names are the run's.
  const text = (e: ts.Expression): string | null => {
    for (let x = innerOf(e); ; ) {
      const t = literalText(x);
      if (t !== undefined) return t;
      if (!ts.isIdentifier(x)) return null;
      const s = checker.getSymbolAtLocation(x);
      const d = s?.valueDeclaration;
      if (!s || seen.has(s) || !d || !ts.isVariableDeclaration(d) || !d.initializer || !(ts.getCombinedNodeFlags(d) & ts.NodeFlags.Const)) return null;
      seen.add(s);
      x = innerOf(d.initializer);
    }
  };
  // The list a words expression stands for: a list literal, or a name bound to one that no use
  // can change; `changed` where the name's list may be changed.
  const list = (e: ts.Expression): ts.ArrayLiteralExpression | 'changed' | undefined => {
    let x = innerOf(e);
    while (ts.isIdentifier(x)) {
      const s = checker.getSymbolAtLocation(x);
      const d = s?.valueDeclaration;
      if (!s || seen.has(s) || !d || !ts.isVariableDeclaration(d) || !d.initializer) return undefined;
      const init = innerOf(d.initializer);
      if (!ts.isArrayLiteralExpression(init) && !ts.isIdentifier(init)) return undefined;
      if (!(ts.getCombinedNodeFlags(d) & ts.NodeFlags.Const)) return 'changed';
      if (!(uses().get(s) ?? []).every((u) => readsOnly(checker, u, isWordsArgument))) return 'changed';
      seen.add(s);
      x = init;
    }
    return ts.isArrayLiteralExpression(x) ? x : undefined;
  };
  const CHANGED = 'the list of its words is a name that the script may change (by a method such as push, an element written, or a second name for it), so the words the preview would show are not the words that run. Write the words in the call, or build the list with a const that nothing else uses.';
  const add = (arr: ts.ArrayLiteralExpression): string | undefined | 'open' => {
    for (let i = 0; i < arr.elements.length; i++) {
      const el = arr.elements[i];
      if (ts.isSpreadElement(el)) {
        const inner = list(el.expression);
        if (inner === 'changed') return CHANGED;
        if (inner !== undefined) {
          const r = add(inner);
          if (r === 'open' && i === arr.elements.length - 1) return 'open';
          if (r !== undefined) return r === 'open' ? SPREAD_IN_MIDDLE : r;
          continue;
        }
        if (i === arr.elements.length - 1) return 'open';
        return SPREAD_IN_MIDDLE;
      }
      words.push(ts.isOmittedExpression(el) ? null : text(el));
    }
    return undefined;
  };
  if (expr === undefined) return { words, open: false };
  const arr = list(expr);
  if (arr === 'changed') return { words, open: true, undecided: CHANGED };
  if (arr === undefined) return { words, open: true };
  const r = add(arr);
  if (r === 'open') return { words, open: true };
  if (r !== undefined) return { words, open: true, undecided: r };
  return { words, open: false };
}

const SPREAD_IN_MIDDLE =
  'a list decided at run time is spread into its words before other words, so no word after it has a fixed place the preview could show. Put the spread last, or write the words out.';

// The literal words before the first one decided at run time.
const leadingLiterals = (words: (string | null)[]) => {
  const i = words.indexOf(null);
  return (i < 0 ? words : words.slice(0, i)) as string[];
};

// A label shows every word of its site and is never cut: a site whose label would be longer
// than this is refused at validation instead, so that the preview stays one a reviewer reads.
export const MAX_RUN_LABEL_CHARS = 16384;

// Characters that show nothing or turn the text around them (format and bidirectional controls,
// line and paragraph separators, controls, lone surrogates) written as escapes, so that a label
// reads as what it holds.
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}\p{Co}\p{Cn}]/gu;
const escapeUnits = (c: string) => {
  let out = '';
  for (let i = 0; i < c.length; i++) out += '\\u' + c.charCodeAt(i).toString(16).padStart(4, '0');
  return out;
};
export const visibleText = (text: string) => text.replace(INVISIBLE, escapeUnits);

// A word of a command as the reviewer reads it: plain when it holds nothing that could hide
// where one word ends, else quoted with its escapes (a line break shows as \n, U+202E as \u202e).
const shownWord = (w: string) => (/^[A-Za-z0-9_@%+=:,.\/-]+$/.test(w) ? w : visibleText(JSON.stringify(w)));

// A path or pattern of a read: plain unless a blank, a quote or an invisible character could hide
// where it ends.
const readWord = (w: string) => (w !== '' && !/[\s"'\\…]/.test(w) && visibleText(w) === w ? w : visibleText(JSON.stringify(w)));

// What a world site's label shows of its arguments, which is all a run of it may send. A run
// site: its program and a word per position, null where the run decides it, open when more
// words the run decides follow; `undecided` says why its words cannot be shown. A read site:
// one entry per argument, null where the run decides it.
export interface WorldShape {
  program?: string;
  words: (string | number | null)[];
  open: boolean;
  undecided?: string;
}

function runShape(checker: ts.TypeChecker, call: ts.CallExpression, uses: () => Uses): WorldShape {
  const [cmd, args] = call.arguments;
  const program = literalText(cmd);
  const isWordsArgument = (n: ts.Node) => {
    const p = n.parent;
    if (!ts.isCallExpression(p) || p.arguments[1] !== n || !ts.isPropertyAccessExpression(p.expression)) return false;
    const fm = facadeMember(checker, p.expression.name);
    return fm?.container === 'world' && fm.member === 'run';
  };
  const w = commandWords(checker, args, uses, isWordsArgument);
  const shape: WorldShape = { program, words: w.words, open: w.open };
  if (w.undecided !== undefined) shape.undecided = w.undecided;
  return shape;
}

function readShape(args: readonly ts.Expression[]): WorldShape {
  const words = args.map((a) => {
    const text = literalText(a);
    if (text !== undefined) return text;
    return ts.isNumericLiteral(a) ? Number(a.text) : null;
  });
  return { words, open: false };
}

// The label of a host operation: the operation, then every argument in its place, with "…"
// (bare, never inside quotes) where only the run decides it, so that `env sh -c …` reads as
// what it is. A literal word is shown whole, however long.
function worldLabel(op: string, shown: WorldShape): string {
  const parts: string[] = [op];
  if (op === 'run') {
    if (shown.program === undefined) return 'run';
    parts.push(shownWord(shown.program));
  }
  const word = op === 'run' ? shownWord : readWord;
  for (const w of shown.words) parts.push(w === null ? '…' : typeof w === 'number' ? String(w) : word(w));
  if (shown.open) parts.push('…');
  return parts.join(' ');
}

export function isInlinePython(name: string, args: string[]): boolean {
  let cmd = name;
  let rest = args;
  if (cmd === 'uv' && rest[0] === 'run') {
    cmd = normaliseCommand(rest[1] ?? '');
    rest = rest.slice(2);
  }
  if (cmd !== 'python' && cmd !== 'python3' && cmd !== 'py') return cmd === 'uv' && rest[0] === '-c';
  for (const a of rest) {
    if (a === '--' || a === '-m' || a.endsWith('.py')) return false;
    if (a === '-c' || a.startsWith('-c=')) return true;
    if (!a.startsWith('-')) return false;
  }
  return false;
}

// Why a run site's words let the run decide more than data, if they do: a word the run decides
// (or, where the list ends open, the words that follow) reaches its program only where the table
// of known programs shows it takes plain data there; a package script by the run's folder's
// package.json as it is now.
export function chosenAtRunTime(program: string, words: (string | number | null)[], open: boolean, folder?: RunFolder): string | undefined {
  const read: CommandWord[] = words.map((w) => ({ text: w === null ? null : String(w), decided: w === null }));
  // A spread at the end may fill an option's value and then further operands.
  if (open) read.push({ text: null, decided: true }, { text: null, decided: true });
  return readCommand(program, read, folder)?.why;
}

const MSG_9020 = (why: string) => `world.run's words cannot be shown as they will run: ${why}`;
const MSG_9020_LONG = (n: number) =>
  `this call's label would be ${n} characters; a label shows every word of the call and is never cut, so it may be at most ${MAX_RUN_LABEL_CHARS}. Keep long texts in a file the command reads, or let a subagent run the command.`;
const MSG_9021 = (why: string) =>
  `a word of this command is decided at run time where its program may take it as more than plain data, so that it could choose what runs (${why}), and the preview cannot show what that will be. Write the program and its code as literal words, or hand the task to agent(...).ask(...), whose commands are approved one by one.`;

export function checkWorldCommands(compile: CompileResult, sites: FacadeSites, folder?: RunFolder): Diagnostic[] {
  const at = (n: ts.Node) => compile.toScriptLoc(n.getStart(compile.scriptFile));
  const out: Diagnostic[] = [];
  for (const w of sites.worldReads) {
    if (w.label.length > MAX_RUN_LABEL_CHARS) {
      out.push({ code: 9020, ...w.loc, message: MSG_9020_LONG(w.label.length) });
      continue;
    }
    if (w.op !== 'run') continue;
    const first: ts.Expression | undefined = w.args[0];
    const text = literalText(first);
    if (text === undefined) {
      out.push({ code: 9003, ...(first ? at(first) : w.loc), message: MSG_9003 });
      continue;
    }
    const name = normaliseCommand(text);
    if (SHELLS.includes(name)) {
      out.push({ code: 9016, ...at(first!), message: MSG_9016 });
      continue;
    }
    if (isInlinePython(name, leadingLiterals(w.shown.words))) {
      out.push({ code: 9017, ...at(w.args[1]), message: MSG_9017 });
      continue;
    }
    if (w.shown.undecided !== undefined) {
      out.push({ code: 9020, ...at(w.args[1]), message: MSG_9020(w.shown.undecided) });
      continue;
    }
    const why = chosenAtRunTime(text, w.shown.words, w.shown.open, folder);
    if (why !== undefined) out.push({ code: 9021, ...at(w.args[1]), message: MSG_9021(why) });
  }
  return out;
}

const MSG_9007_LITERAL =
  'an artifact id must be a compile-time string literal ("report" or a no-substitution template): the set of artifacts a run can publish is fixed when the script is submitted, so it can be listed before anything runs. Write the id inline; put the runtime value in the title instead (artifact.file("report", path, { title: `Report for ${name}` })).';
const MSG_9007_EMPTY =
  'an artifact id must not be empty: it is the identity the card, the version history and the report tag all key off. Give it a short stable name ("book", "perf", "coverage").';
const MSG_9007_TAG_LITERAL =
  "report()'s artifact tag must be a compile-time string literal naming a preset artifact declared in this script: the tag is how an item finds its dashboard, and a tag that only exists at run time cannot be checked against the declarations. Write the id inline.";
const MSG_9008: Record<string, string> = {
  callback:
    'a preset artifact declared inside a callback: hoist it to the top level and declare it once. A preset is a declaration, not a step — it says how the items tagged with its id are drawn, and the tagged report() calls are what fill it in. Declaring it where the callback runs buries it: move artifact.<kind>("<id>", spec) to the head of the script and keep only report(item, "<id>") in the callback.',
  loop:
    'a preset artifact declared inside a loop: hoist it to the top level and declare it once. A preset is declared once and fed many times — the loop body is where report(item, "<id>") belongs, not the declaration. Re-declaring the same spec is a no-op, but re-declaring it with a different spec fails the whole run, so the loop is the wrong place for it either way.',
  conditional:
    'a preset artifact declared inside a conditional branch: hoist it to the top level and declare it once. The card should exist from the moment the run starts (it is legitimately empty until the first tagged report arrives), and a declaration that may or may not have run is a card that may or may not exist. Declare it unconditionally and let the branch decide what to report.',
};
const PRESETS = ['chart', 'table', 'metrics', 'board'];

function placement(call: ts.Node, body: ts.Block): string | undefined {
  let child: ts.Node = call;
  for (let n = call.parent; n && n !== body; child = n, n = n.parent) {
    if (ts.isFunctionExpression(n) || ts.isArrowFunction(n) || ts.isMethodDeclaration(n)) return 'callback';
    if (ts.isForStatement(n) || ts.isForOfStatement(n) || ts.isForInStatement(n) || ts.isWhileStatement(n) || ts.isDoStatement(n)) return 'loop';
    if (ts.isIfStatement(n) && (n.thenStatement === child || n.elseStatement === child)) return 'conditional';
    if (ts.isConditionalExpression(n) && (n.whenTrue === child || n.whenFalse === child)) return 'conditional';
    if (ts.isCaseClause(n) || ts.isDefaultClause(n)) return 'conditional';
  }
  return undefined;
}

export function checkArtifactSites(compile: CompileResult, sites: FacadeSites): Diagnostic[] {
  const at = (n: ts.Node) => compile.toScriptLoc(n.getStart(compile.scriptFile));
  const body = wrapperBody(compile);
  const out: Diagnostic[] = [];
  const kinds = new Map<string, { op: string; line: number }>();
  let primary: { id: string; op: string; line: number } | undefined;
  for (const s of sites.artifacts) {
    const where = s.artifactIdExpr ? at(s.artifactIdExpr) : s.loc;
    const id: string | undefined = s.artifactId;
    if (id === undefined) { out.push({ code: 9007, ...where, message: MSG_9007_LITERAL }); continue; }
    if (id === '') { out.push({ code: 9007, ...where, message: MSG_9007_EMPTY }); continue; }
    if ([...id].length > MAX_ID_LENGTH) {
      out.push({ code: 9007, ...where, message: `artifact id "${id}" is ${[...id].length} characters; the limit is ${MAX_ID_LENGTH}. The id is a key, not a description — put the prose in the title.` });
      continue;
    }
    if (!ID_PATTERN.test(id)) {
      out.push({ code: 9007, ...where, message: `artifact id "${id}" contains characters outside [A-Za-z0-9_.-]. The id is carried verbatim through the journal, the artifact store and the side pane, so it is restricted to characters that need no escaping anywhere ("build-log", "perf.p95").` });
      continue;
    }
    const first = kinds.get(id);
    if (!first) kinds.set(id, { op: s.op, line: where.line });
    else if (first.op !== s.op) {
      out.push({ code: 9007, ...where, message: `artifact id "${id}" is used with two different kinds: artifact.${first.op} on line ${first.line} and artifact.${s.op} here. Within one run an id belongs to exactly one kind — publishing it again is what mints the next VERSION, and a version cannot change what the thing is. Give this one its own id.` });
    }
    const opts = s.call.arguments[PRESETS.includes(s.op) ? 1 : 2];
    if (opts && ts.isObjectLiteralExpression(opts)) {
      const p = opts.properties.find(
        (x) => ts.isPropertyAssignment(x) && (ts.isIdentifier(x.name) || ts.isStringLiteral(x.name)) && x.name.text === 'primary' && x.initializer.kind === ts.SyntaxKind.TrueKeyword,
      );
      if (p) {
        if (!primary) primary = { id, op: s.op, line: where.line };
        else if (primary.id !== id)
          out.push({ code: 9009, ...at(p), message: `artifact "${id}" is marked primary, but "${primary.id}" already is (artifact.${primary.op} on line ${primary.line}). A run has one deliverable — the card and the run pane lead with it. Drop primary from one of them, or publish this content as a new version of the other id.` });
      }
    }
    if (PRESETS.includes(s.op)) {
      const kind = placement(s.call, body);
      if (kind) out.push({ code: 9008, ...s.loc, message: MSG_9008[kind] });
    }
  }
  const declared = [...kinds.entries()].filter(([, k]) => PRESETS.includes(k.op)).map(([id]) => id).sort();
  for (const r of sites.reports) {
    if (!r.artifactIdExpr) continue;
    const where = at(r.artifactIdExpr);
    const id: string | undefined = r.artifactId;
    if (id === undefined) { out.push({ code: 9007, ...where, message: MSG_9007_TAG_LITERAL }); continue; }
    const k = kinds.get(id);
    if (k && PRESETS.includes(k.op)) continue;
    if (k) {
      out.push({ code: 9007, ...where, message: `report()'s tag "${id}" names a file/markdown artifact, which holds content rather than a stream of items — there is nothing for this item to become. Tag the item with a preset artifact (chart / table / metrics / board), or drop the tag and let the item go to the run's Results.` });
      continue;
    }
    const suffix = declared.length ? ` (declared presets: ${declared.map((d) => `"${d}"`).join(', ')})` : ' (this script declares no preset artifacts at all)';
    out.push({ code: 9007, ...where, message: `report()'s tag "${id}" names no preset artifact declared in this script${suffix}. Declare it first — artifact.chart("${id}", { x, y }) at the top of the script — or drop the tag.` });
  }
  return out;
}

const MSG_9004_LITERAL =
  'phase()\'s argument must be a compile-time string literal ("gate" or a no-substitution template): the script\'s phase names are fixed when it is submitted, because they label the graph the user confirms before anything runs. Write the name inline — a name that only exists at run time cannot be drawn.';
const MSG_9004_EMPTY =
  'phase("") has no name to show: the phase label is what the confirmation graph draws. Give the group a word ("preflight", "gate", "wrap-up"), or drop the marker — a script with no markers is perfectly legal and is drawn step by step.';
const MSG_9004_STATEMENT =
  'phase("…") must stand alone as its own statement. The marker claims the rest of the block it stands in, so one in expression position (a variable initializer, an argument, a ternary arm) has no rest-of-block to claim. Put the call on its own line at the head of the steps it names.';

export function checkPhaseMarkers(compile: CompileResult, sites: FacadeSites): Diagnostic[] {
  const at = (n: ts.Node) => compile.toScriptLoc(n.getStart(compile.scriptFile));
  const out: Diagnostic[] = [];
  for (const p of sites.phases) {
    const where = p.nameExpr ? at(p.nameExpr) : p.loc;
    if (p.name === undefined) out.push({ code: 9004, ...where, message: MSG_9004_LITERAL });
    else if (p.name.trim() === '') out.push({ code: 9004, ...where, message: MSG_9004_EMPTY });
    if (!ts.isExpressionStatement(p.call.parent)) out.push({ code: 9004, ...p.loc, message: MSG_9004_STATEMENT });
  }
  return out;
}

export { ScriptLoc };

export interface CheckedSite {
  kind: 'actor' | 'ask' | 'world' | 'artifact' | 'report';
  op?: string;
  // A world site's arguments as its label shows them (see WorldShape).
  program?: string;
  words?: (string | number | null)[];
  open?: boolean;
}

// The sites of a checked script by id, with the operation each may ask for: what the reviewed
// preview was made from, and so all that a run of it may do.
export function siteTable(sites: FacadeSites): Record<string, CheckedSite> {
  const out: Record<string, CheckedSite> = Object.create(null);
  for (const s of sites.actors) out[s.id] = { kind: 'actor' };
  for (const s of sites.asks) out[s.id] = { kind: 'ask' };
  for (const s of sites.worldReads) {
    const site: CheckedSite = { kind: 'world', op: s.op, words: s.shown.words, open: s.shown.open };
    if (s.shown.program !== undefined) site.program = s.shown.program;
    out[s.id] = site;
  }
  for (const s of sites.artifacts) out[s.id] = { kind: 'artifact', op: s.op };
  for (const s of sites.reports) out[s.id] = { kind: 'report' };
  return out;
}
