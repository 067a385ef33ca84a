// Compiles a workflow script as the body of one async function, against the facade and the
// ES2022 library, entirely in memory.
import ts from 'typescript';
import libTexts from 'embedded:libs';
import facadeText from 'embedded:facade';

export const WRAPPER_NAME = '__workflowScript__';
export const SCRIPT_FILE = 'workflow-script.ts';
export const FACADE_FILE = 'workflow-facade.d.ts';

export const libraryTexts: Record<string, string> = libTexts;
export const facadeSource: string = facadeText;

export interface ScriptLoc {
  column: number;
  line: number;
}

export interface Diagnostic {
  code: number;
  column: number;
  line: number;
  message: string;
}

export interface CompileResult {
  program: ts.Program;
  scriptFile: ts.SourceFile;
  toScriptLoc: (pos: number) => ScriptLoc;
}

export const compilerOptions: ts.CompilerOptions = {
  allowJs: false,
  lib: ['lib.es2022.d.ts'],
  module: ts.ModuleKind.ESNext,
  moduleResolution: ts.ModuleResolutionKind.Bundler,
  noEmit: true,
  skipLibCheck: true,
  strict: true,
  target: ts.ScriptTarget.ES2022,
  types: [],
};

export function wrapScript(script: string): string {
  return `async function ${WRAPPER_NAME}() {\n${script}\n}\nexport {};\n`;
}

// Library files never change: parse them once per process.
const libFiles = new Map<string, ts.SourceFile>();

function libFile(requested: string, name: string): ts.SourceFile {
  let f = libFiles.get(requested);
  if (!f) {
    f = ts.createSourceFile(requested, libraryTexts[name], ts.ScriptTarget.ES2022, true);
    libFiles.set(requested, f);
  }
  return f;
}

export function compileScript(script: string): CompileResult {
  const texts = new Map<string, string>([
    [SCRIPT_FILE, wrapScript(script)],
    [FACADE_FILE, facadeSource],
  ]);
  const parsed = new Map<string, ts.SourceFile>();
  const strip = (n: string) => (n.startsWith('/') ? n.slice(1) : n);
  const text = (n: string) => texts.get(strip(n)) ?? libraryTexts[strip(n)];
  const has = (n: string) => texts.has(strip(n)) || Object.prototype.hasOwnProperty.call(libraryTexts, strip(n));
  const host: ts.CompilerHost = {
    getSourceFile(name, target) {
      const n = strip(name);
      if (Object.prototype.hasOwnProperty.call(libraryTexts, n)) return libFile(name, n);
      const t = texts.get(n);
      if (t === undefined) return undefined;
      let f = parsed.get(n);
      if (!f) {
        f = ts.createSourceFile(n, t, typeof target === 'number' ? target : ts.ScriptTarget.ES2022, true);
        parsed.set(n, f);
      }
      return f;
    },
    getDefaultLibFileName: () => 'lib.es2022.d.ts',
    getDefaultLibLocation: () => '',
    writeFile() {
      throw new Error('workflow compile is noEmit; nothing may write output');
    },
    getCurrentDirectory: () => '/',
    getDirectories: () => [],
    getCanonicalFileName: (n) => n,
    useCaseSensitiveFileNames: () => true,
    getNewLine: () => '\n',
    fileExists: (n) => has(n),
    readFile: (n) => text(n),
    directoryExists: () => false,
  };
  const program = ts.createProgram({ rootNames: [SCRIPT_FILE, FACADE_FILE], options: compilerOptions, host });
  const scriptFile = program.getSourceFile(SCRIPT_FILE);
  if (!scriptFile) throw new Error('workflow script source file missing from program');
  const toScriptLoc = (pos: number): ScriptLoc => {
    const lc = scriptFile.getLineAndCharacterOfPosition(pos);
    return { column: lc.character + 1, line: Math.max(1, lc.line - 1 + 1) };
  };
  return { program, scriptFile, toScriptLoc };
}

const DECLARE_1184 =
  'The `declare` modifier is not allowed in a workflow script: the script is compiled inside a function body, where ambient declarations are illegal. Remove `declare` and write a plain declaration (e.g. `interface Foo { ... }`).';
const EXPORT_1184 =
  '`export` is not allowed in a workflow script: the script is compiled inside a function body. Remove `export` — the workflow\'s output is its final `return` value.';

export function toRecord(d: ts.Diagnostic): Diagnostic {
  let message = ts.flattenDiagnosticMessageText(d.messageText, '\n');
  if (!d.file || d.start === undefined) return { code: d.code, column: 1, line: 1, message };
  const lc = d.file.getLineAndCharacterOfPosition(d.start);
  const shift = d.file.fileName === SCRIPT_FILE ? 1 : 0;
  if (d.code === 1184 && d.file.fileName === SCRIPT_FILE && d.length !== undefined) {
    const span = d.file.text.slice(d.start, d.start + d.length);
    if (span === 'declare') message = DECLARE_1184;
    else if (span === 'export') message = EXPORT_1184;
  }
  return { code: d.code, column: lc.character + 1, line: Math.max(1, lc.line - shift + 1), message };
}

export const WRAPPER_ESCAPE =
  "An unmatched '}' closes the function the workflow script is compiled in, so the code after it would run outside every check. Remove the extra '}'.";

// The wrapped file must hold exactly the wrapper and its export line: a script that closes the
// wrapper early puts code at the module's top level, where no check looks.
export function wrapperDiagnostics(compile: CompileResult): Diagnostic[] {
  const f = compile.scriptFile;
  const [fn, tail] = f.statements;
  const closing = f.text.length - '}\nexport {};\n'.length;
  const ok =
    f.statements.length === 2 && ts.isFunctionDeclaration(fn) && fn.name?.text === WRAPPER_NAME && !!fn.body &&
    fn.end === closing + 1 && ts.isExportDeclaration(tail);
  if (ok) return [];
  const early = ts.isFunctionDeclaration(fn) && fn.body ? fn.body.end - 1 : 0;
  return [{ code: 1128, ...compile.toScriptLoc(early), message: WRAPPER_ESCAPE }];
}

export function compilerDiagnostics(program: ts.Program): Diagnostic[] {
  return [...program.getSyntacticDiagnostics(), ...program.getSemanticDiagnostics()].map(toRecord);
}

export const SUPPRESSION_9018 =
  'A workflow script may not switch the type checker off (@ts-ignore, @ts-expect-error, @ts-nocheck): the checks are what keep a script to the facade calls its preview shows. Remove the directive and fix the error it hides.';

// Every directive that silences the checker, as the compiler itself recorded them while
// parsing (the list is absent when there are none); the tests hold this to the compiler in use.
export function suppressionDiagnostics(compile: CompileResult): Diagnostic[] {
  const f = compile.scriptFile as ts.SourceFile & { commentDirectives?: { range: ts.TextRange }[]; checkJsDirective?: { pos: number } };
  const at = (pos: number) => ({ code: 9018, ...compile.toScriptLoc(pos), message: SUPPRESSION_9018 });
  const out = (f.commentDirectives ?? []).map((d) => at(d.range.pos));
  if (f.checkJsDirective) out.push(at(f.checkJsDirective.pos));
  return out;
}
