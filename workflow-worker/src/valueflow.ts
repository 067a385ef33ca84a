// Which script functions a call may invoke, and which steps an await may wait for.
//
// This first version answers from the syntax alone: a function written (or named) as an
// argument of a call whose callee is not itself a script function is that call's "argument";
// callees come from resolved signatures in the trace. Functions that travel through variables,
// containers or returns are not followed yet.
import ts from 'typescript';
import { CompileResult } from './compile';
import { FacadeSites } from './sites';

export interface Oracle {
  callees(node: ts.Node): ts.Node[];
  argumentFns(node: ts.Node): ts.Node[];
  stepsAt(node: ts.Node): string[];
}

const isFn = (n: ts.Node | undefined): n is ts.FunctionLikeDeclaration =>
  !!n && (ts.isFunctionDeclaration(n) || ts.isFunctionExpression(n) || ts.isArrowFunction(n) || ts.isMethodDeclaration(n)) && !!n.body;

export function analyseValueFlow(compile: CompileResult, _sites: FacadeSites): Oracle & { applications: Map<ts.Node, ts.Node[]>; awaitSettles: Map<ts.Node, string[]> } {
  const checker = compile.program.getTypeChecker();
  const file = compile.scriptFile;
  const applications = new Map<ts.Node, ts.Node[]>();
  const awaitSettles = new Map<ts.Node, string[]>();
  const fnOf = (e: ts.Expression): ts.Node | undefined => {
    while (ts.isParenthesizedExpression(e) || ts.isAsExpression(e) || ts.isNonNullExpression(e)) e = e.expression;
    if (isFn(e)) return e;
    if (!ts.isIdentifier(e)) return undefined;
    let s = checker.getSymbolAtLocation(e);
    if (s && s.flags & ts.SymbolFlags.Alias) s = checker.getAliasedSymbol(s);
    const d = s?.valueDeclaration;
    if (!d || d.getSourceFile() !== file) return undefined;
    if (isFn(d)) return d;
    if (ts.isVariableDeclaration(d) && d.initializer && ts.getCombinedNodeFlags(d) & ts.NodeFlags.Const && isFn(d.initializer)) return d.initializer;
    return undefined;
  };
  const argumentFns = (node: ts.Node): ts.Node[] => {
    if (applications.has(node)) return applications.get(node)!;
    let out: ts.Node[] = [];
    if (ts.isCallExpression(node) || ts.isNewExpression(node)) {
      const d = checker.getResolvedSignature(node)?.declaration;
      const scriptCallee = !!d && d.getSourceFile() === file;
      if (!scriptCallee) out = (node.arguments ?? []).map(fnOf).filter((f): f is ts.Node => !!f);
    }
    applications.set(node, out);
    return out;
  };
  return { callees: () => [], argumentFns, stepsAt: () => [], applications, awaitSettles };
}
