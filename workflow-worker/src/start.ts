// The start command: the checks and the preview, then, unless only a validation was asked
// for, the run.
import { createHash } from 'node:crypto';
import { compileScript, compilerDiagnostics, suppressionDiagnostics, wrapperDiagnostics, Diagnostic } from './compile';
import { collectFacadeSites, checkActionCount, deliveryDiagnostics, checkCompletionPolicy, analysisDiagnostics, siteTable } from './sites';
import { buildPreview } from './preview';
import { lowerScript, runWorkflowScript } from './engine';
import { newHostBinding } from './lowering';
import { WorkerDriver, EngineCallbacks } from './driver';
import { postLine } from './transport';
import { resultSchemas, validate } from './schema';
import { makeRunEngine } from './run-engine';
import { runFolder } from './programs';
import type { AskSpec } from './engine-ops';

export interface StartContext {
  abort: AbortController;
  setDriver(d: WorkerDriver): void;
}

// The checks in their fixed order; the first step with diagnostics ends validation.
export function validateScript(
  data: any,
): { diagnostics: Diagnostic[] } | { preview: any; compile: any; sites: any; askSpecs: Record<string, AskSpec> } {
  const script = typeof data.script === 'string' ? data.script : '';
  const compile = compileScript(script);
  let diags = suppressionDiagnostics(compile);
  if (!diags.length) diags = compilerDiagnostics(compile.program);
  if (!diags.length) diags = wrapperDiagnostics(compile);
  if (diags.length) return { diagnostics: diags };
  const sites = collectFacadeSites(compile);
  // Before the costly analyses: a script with more calls than the preview lists is refused.
  diags = checkActionCount(sites);
  if (diags.length) return { diagnostics: diags };
  if (data.delivery_from !== undefined && data.delivery_from !== null) {
    diags = deliveryDiagnostics(sites);
    if (diags.length) return { diagnostics: diags };
  }
  diags = checkCompletionPolicy(compile, sites, data.completion_policy ?? 'result_only');
  if (diags.length) return { diagnostics: diags };
  const schemas = resultSchemas(compile.program.getTypeChecker(), sites);
  if (schemas.diagnostics.length) return { diagnostics: schemas.diagnostics };
  // The run's folder, whose package scripts a command may hand its words to.
  diags = analysisDiagnostics(script, compile, sites, typeof data.cwd === 'string' ? runFolder(data.cwd) : undefined);
  if (diags.length) return { diagnostics: diags };
  return { preview: buildPreview(compile, sites), compile, sites, askSpecs: schemas.askSpecs };
}

export async function startCommand(data: any, ctx: StartContext): Promise<void> {
  const d = data !== null && typeof data === 'object' ? data : {};
  const checked = validateScript(d);
  if ('diagnostics' in checked) {
    postLine({ event: 'diagnostics', data: checked.diagnostics });
    return;
  }
  const hostBinding = newHostBinding();
  const lowered = lowerScript(checked.compile, checked.sites, hostBinding);
  const sites = siteTable(checked.sites);
  const phases = checked.sites.phases.map((p: any) => (typeof p.name === 'string' ? p.name.trim() : '')).filter((n: string) => n !== '');
  if (d.validate_only === true) {
    postLine({ event: 'validated', data: { ok: true, preview: checked.preview } });
    return;
  }
  // The site table goes with the preview, so that the host too can hold every operation to it.
  postLine({ event: 'workflow', data: { type: 'route-prepared', preview: checked.preview, sites } });
  const script = typeof d.script === 'string' ? d.script : '';
  let driver: WorkerDriver | undefined;
  const settlement = await runWorkflowScript({
    scriptText: script,
    lowered,
    hostBinding,
    sites,
    phases,
    runId: d.run_id,
    scriptHash: createHash('sha256').update(script, 'utf8').digest('hex'),
    cwd: d.cwd,
    args: d.args !== null && typeof d.args === 'object' ? d.args : {},
    name: d.name,
    completionPolicy: d.completion_policy ?? 'result_only',
    parentSessionId: d.origin_session_id,
    caps: { maxConcurrency: typeof d.max_concurrency === 'number' ? d.max_concurrency : 4 },
    askSpecs: checked.askSpecs,
    validate,
    makeEngine: makeRunEngine,
    signal: ctx.abort.signal,
    createDriver: (engine: EngineCallbacks) => {
      driver = new WorkerDriver(d.run_id, engine);
      ctx.setDriver(driver);
      return driver;
    },
  });
  driver?.journal.flush();
  postLine({ event: 'settled', data: settlement });
}
