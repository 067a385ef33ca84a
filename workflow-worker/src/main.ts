// The worker program: one process serves one start command, a validation or one run.
import { startTransport, postLine, settleReply, closeTransport, callHostSync, callHostAsync, limits } from './transport';
import { NUDGE_LINE } from './driver';
import { startCommand, validateScript } from './start';
import { WorkerDriver, actorSessionId } from './driver';
import { MemoryJournal, JournalClient } from './journal';
import { compileScript, compilerDiagnostics, wrapScript, compilerOptions, libraryTexts, facadeSource } from './compile';
import * as sites from './sites';
import { buildPreview } from './preview';
import * as flow from './preview';
import { lowerScript, runWorkflowScript } from './engine';
import * as sandbox from './sandbox';
import * as lowering from './lowering';
import * as supervisor from './supervisor';
import * as programs from './programs';
import { RunEngine, makeRunEngine, ReplaySettleOrder } from './run-engine';
import { hashInput } from './input-hash';
import { canonicalJson, validate, SchemaEmitter, resultSchemas } from './schema';
import { WorkflowError } from './workflow-error';

const runAbort = new AbortController();
let driver: WorkerDriver | undefined;
let started = false;

const errorText = (e: unknown) =>
  e instanceof Error ? `${e.constructor?.name ?? 'Error'}: ${e.message}` : String(e);
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

function fail(e: unknown): void {
  postLine({ event: 'fatal', data: { message: errorText(e) } });
  runAbort.abort();
}

export function dispatch(msg: any): void {
  try {
    if (msg === null || typeof msg !== 'object') return;
    if (msg.event === 'transport-closed') {
      runAbort.abort();
      if (!started || settled) closeTransport();
      return;
    }
    if (msg.event === 'transport-error') throw new Error(msg.data?.message);
    const data = msg.data;
    switch (msg.op) {
      case 'start':
        if (started) return;
        started = true;
        startCommand(data, { abort: runAbort, setDriver: (d) => (driver = d) }).then(
          () => finish(),
          (e) => {
            postLine({ event: 'fatal', data: { message: messageOf(e) } });
            finish();
          },
        );
        return;
      case 'ask-stats':
        driver?.stats(data);
        return;
      case 'ask-progress':
        driver?.progress(data);
        return;
      case 'ask-waiting':
        driver?.waiting(data?.instance, data?.info);
        return;
      case 'ask-executing':
        driver?.executing(data?.instance);
        return;
      case 'ask-retrying': {
        if (!driver) return;
        const event = { type: 'node-retrying', run_id: data?.run_id, instance: data?.instance, attempt: data?.attempt };
        const reply = driver.journal.appendEvent(data?.run_id, event);
        postLine({ event: 'workflow', data: event, sequence: reply?.sequence });
        return;
      }
      case 'cancel':
        runAbort.abort();
        return;
      case 'submit':
        if (!driver) return;
        driver.submit(data?.instance, data?.value).then((verdict) => postLine({ id: msg.id, value: verdict }));
        return;
    }
    settleReply(msg);
  } catch (e) {
    fail(e);
  }
}

let settled = false;
function finish(): void {
  settled = true;
  if (runAbort.signal.aborted) closeTransport();
}

export function main(): void {
  startTransport(dispatch);
}

export {
  startTransport,
  closeTransport,
  settleReply,
  NUDGE_LINE,
  postLine,
  callHostSync,
  callHostAsync,
  limits,
  WorkerDriver,
  actorSessionId,
  MemoryJournal,
  JournalClient,
  compileScript,
  compilerDiagnostics,
  wrapScript,
  compilerOptions,
  libraryTexts,
  facadeSource,
  validateScript,
  sites,
  buildPreview,
  flow,
  lowerScript,
  runWorkflowScript,
  sandbox,
  lowering,
  supervisor,
  programs,
  RunEngine,
  makeRunEngine,
  hashInput,
  ReplaySettleOrder,
  canonicalJson,
  validate,
  SchemaEmitter,
  resultSchemas,
  WorkflowError,
};

if (require.main === module) main();
