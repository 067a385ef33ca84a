// Lowering: every facade call of a checked script becomes a call of the sandbox's host object,
// with its site id first, and the wrapper's body becomes plain ES2022 code. The host object is
// a parameter whose name is chosen per run, so that no script code can name it.
import { randomBytes } from 'node:crypto';
import ts from 'typescript';
import { CompileResult, FACADE_FILE, WRAPPER_NAME } from './compile';
import { FacadeSites, facadeMember } from './sites';

const f = ts.factory;
const PRESET_OPS = ['chart', 'table', 'metrics', 'board'];
// The sandbox has no module loader: the host's refusal of import() would be an error object of
// the worker's realm, so the call rejects inside the script's own realm instead.
const IMPORT_REFUSAL = 'import() is not available in workflow scripts';

const HOST_BINDING = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

// A fresh name for the host parameter: 128 random bits, which no script guesses.
export const newHostBinding = () => '__host_' + randomBytes(16).toString('hex');

export function checkHostBinding(name: unknown): string {
  if (typeof name !== 'string' || !HOST_BINDING.test(name)) throw new Error('workflow run needs the name of its host binding');
  return name;
}

// Where an identifier spelled `args` is a name of its own, not a reference to the facade's.
function isNamePosition(id: ts.Identifier): boolean {
  const p = id.parent;
  if (!p) return false;
  if (ts.isPropertyAccessExpression(p)) return p.name === id;
  if (ts.isQualifiedName(p)) return p.right === id;
  if (ts.isPropertyAssignment(p) || ts.isPropertySignature(p) || ts.isShorthandPropertyAssignment(p)) return p.name === id;
  if (ts.isBindingElement(p)) return p.propertyName === id || p.name === id;
  if (ts.isVariableDeclaration(p) || ts.isParameter(p) || ts.isFunctionDeclaration(p) || ts.isClassDeclaration(p)) return p.name === id;
  if (ts.isFunctionExpression(p) || ts.isClassExpression(p)) return p.name === id;
  if (ts.isMethodDeclaration(p) || ts.isPropertyDeclaration(p) || ts.isGetAccessor(p) || ts.isSetAccessor(p)) return p.name === id;
  if (ts.isLabeledStatement(p) || ts.isBreakOrContinueStatement(p)) return true;
  return false;
}

export function lowerScript(compile: CompileResult, sites: FacadeSites, host: string): string {
  const HOST = checkHostBinding(host);
  const hostArgs = () => f.createPropertyAccessExpression(f.createIdentifier(HOST), 'args');
  const hostCall = (member: string, args: ts.Expression[]) =>
    f.createCallExpression(f.createPropertyAccessExpression(f.createIdentifier(HOST), member), undefined, args);
  const checker = compile.program.getTypeChecker();
  const isFacade = (node: ts.Node, member: string) => {
    const m = facadeMember(checker, node);
    return !!m && !m.container && m.member === member;
  };
  const byCall = new Map<ts.Node, { kind: string; site: any }>();
  for (const [kind, list] of [
    ['actor', sites.actors],
    ['ask', sites.asks],
    ['artifact', sites.artifacts],
    ['report', sites.reports],
    ['world', sites.worldReads],
    ['phase', sites.phases],
  ] as const) {
    for (const site of list) byCall.set(site.call, { kind, site });
  }

  const transformer: ts.TransformerFactory<ts.SourceFile> = (context) => {
    const visit = (node: ts.Node): ts.Node => {
      if ((ts.isTypeNode(node) && !ts.isExpressionWithTypeArguments(node)) || ts.isInterfaceDeclaration(node) || ts.isTypeAliasDeclaration(node)) return node;
      if (ts.isIdentifier(node)) {
        if (node.text === 'args' && !isNamePosition(node) && isFacade(node, 'args')) return hostArgs();
        return node;
      }
      if (ts.isShorthandPropertyAssignment(node) && node.name.text === 'args' && !node.objectAssignmentInitializer) {
        // `{ args }` names the facade's arguments, which the sandbox holds on the host object.
        const value = checker.getShorthandAssignmentValueSymbol(node);
        const facade = !!value?.declarations?.some((d) => d.getSourceFile().fileName.replace(/^\//, '') === FACADE_FILE);
        return facade ? f.createPropertyAssignment('args', hostArgs()) : node;
      }
      if (ts.isCallExpression(node)) {
        const entry = byCall.get(node);
        if (node.expression.kind === ts.SyntaxKind.ImportKeyword) {
          const args = node.arguments.map((a) => ts.visitNode(a, visit) as ts.Expression);
          // (async () => { throw new TypeError(text) })(...args): the arguments are still evaluated.
          const thrower = f.createArrowFunction(
            [f.createModifier(ts.SyntaxKind.AsyncKeyword)], undefined, [], undefined,
            f.createToken(ts.SyntaxKind.EqualsGreaterThanToken),
            f.createBlock([f.createThrowStatement(f.createNewExpression(f.createIdentifier('TypeError'), undefined, [f.createStringLiteral(IMPORT_REFUSAL)]))]),
          );
          return f.createCallExpression(f.createParenthesizedExpression(thrower), undefined, args);
        }
        if (entry) return lowerSite(entry.kind, entry.site, node);
        const callee = node.expression;
        if ((ts.isIdentifier(callee) && isFacade(callee, 'log')) || (ts.isParenthesizedExpression(callee) && ts.isIdentifier(callee.expression) && isFacade(callee.expression, 'log'))) {
          return hostCall('log', node.arguments.map((a) => ts.visitNode(a, visit) as ts.Expression));
        }
      }
      return ts.visitEachChild(node, visit, context);
    };

    const lowerSite = (kind: string, site: any, call: ts.CallExpression): ts.Expression => {
      const args = call.arguments.map((a) => ts.visitNode(a, visit) as ts.Expression);
      const id = () => f.createStringLiteral(site.id);
      switch (kind) {
        case 'phase': {
          const name = typeof site.name === 'string' ? site.name.trim() : '';
          return name ? hostCall('enterPhase', [f.createStringLiteral(name)]) : f.createVoidZero();
        }
        case 'actor':
          return hostCall('createActor', [id(), ...args]);
        case 'report':
          return hostCall('report', [id(), ...args]);
        case 'artifact':
          return hostCall(PRESET_OPS.includes(site.op) ? 'declareArtifact' : 'publishArtifact', [id(), f.createStringLiteral(site.op), f.createArrayLiteralExpression(args)]);
        case 'world':
          return hostCall('worldRead', [id(), f.createStringLiteral(site.op), f.createArrayLiteralExpression(args)]);
        case 'ask': {
          const access = call.expression as ts.PropertyAccessExpression;
          const receiver = ts.visitNode(access.expression, visit) as ts.Expression;
          const optional = !!access.questionDotToken || !!call.questionDotToken;
          if (!optional) return hostCall('ask', [id(), receiver, ...args]);
          // The receiver is evaluated once, the ask only when it is neither null nor undefined.
          let target: ts.Expression = receiver;
          let test: ts.Expression = receiver;
          if (!ts.isIdentifier(receiver)) {
            const temp = f.createTempVariable(context.hoistVariableDeclaration);
            target = temp;
            test = f.createParenthesizedExpression(f.createAssignment(temp, receiver));
          }
          return f.createParenthesizedExpression(
            f.createConditionalExpression(
              f.createBinaryExpression(test, ts.SyntaxKind.EqualsEqualsToken, f.createNull()),
              f.createToken(ts.SyntaxKind.QuestionToken),
              f.createVoidZero(),
              f.createToken(ts.SyntaxKind.ColonToken),
              hostCall('ask', [id(), target, ...args]),
            ),
          );
        }
      }
      return call;
    };
    return (file) => ts.visitNode(file, visit) as ts.SourceFile;
  };

  const result = ts.transform(compile.scriptFile, [transformer]);
  try {
    const out = result.transformed[0];
    if (!out) throw new Error('lowering: transform produced no source file');
    const wrapper = out.statements.find((s): s is ts.FunctionDeclaration => ts.isFunctionDeclaration(s) && s.name?.text === WRAPPER_NAME && !!s.body);
    if (!wrapper || !wrapper.body) throw new Error('lowering: ' + WRAPPER_NAME + ' not found in transformed source');
    const printer = ts.createPrinter({ newLine: ts.NewLineKind.LineFeed, removeComments: false });
    const body = wrapper.body.statements.map((s) => printer.printNode(ts.EmitHint.Unspecified, s, out)).join('\n');
    return ts.transpileModule(body, {
      compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext, newLine: ts.NewLineKind.LineFeed, removeComments: false },
      reportDiagnostics: false,
    }).outputText;
  } finally {
    result.dispose();
  }
}
