// ---- Actors ----

/**
 * One task given to an actor, producing a result of type `T`. Await it, or combine several with
 * `Promise.all` to join them.
 */
interface Node<T> extends PromiseLike<T> {}

/** The identity of an actor, fixed when the actor is created. */
interface AgentPersona {
  /** The system prompt of the actor's role. */
  system?: string;
  /** An installed agent id, as the capability listing names it; it must be authorised now. */
  agentId?: string;
  /** Skill references from the current capability snapshot, loaded before the first ask. */
  skills?: string[];
}

/**
 * A persistent conversational context that executes tasks one after another. Context
 * accumulates across asks on one actor; concurrent asks on the same actor queue first in,
 * first out. To share context, share this reference.
 */
interface Agent {
  /**
   * Assigns one task to this actor. `T` is the task's output: an interface that the script
   * declares itself with a plain `interface` declaration (never `declare`); the runtime builds
   * the result's schema from it. Without a type argument the result is the actor's final
   * response text.
   */
  ask<T = string>(instructions: string): Node<T>;
}

/**
 * Creates a fresh, independent actor context: every call does, also inside loops and
 * fan-outs. A string persona is the system prompt (the same identity as `{ system }`). The
 * name is optional; give actors stable, unique names. Repeated names are disambiguated with a
 * numeric suffix at run time and such actors are not cacheable. Resuming the same script
 * replays completed tasks by their instance and input.
 * Call it directly: a facade function may not be passed around or stored.
 */
declare function agent(name?: string, persona?: string | AgentPersona): Agent;

// ---- Arguments ----

/**
 * The run's arguments, always defined. For a workflow saved in a project: the caller's values
 * checked against the declared arguments, defaults filled in. For an inline script: an empty
 * object, so any key reads as `undefined`. Values are `unknown`: narrow them before use.
 */
declare const args: Readonly<Record<string, unknown>>;

// ---- Progress ----

/** A progress message for the user. Nothing to await; not journalled. */
declare function log(message: string): void;

// ---- Reports ----

/**
 * Publishes one intermediate result while the run goes. Journalled: a resumed run never shows
 * the same item twice, and the items are delivered with the completion notification even when
 * the run fails. At most 256 items per run (maxItemsPerRun) and 32768 bytes per serialised item
 * (maxItemSerializedBytes); breaking either cap fails the whole run. The item must be
 * JSON-serialisable (plain objects, arrays, strings, numbers, booleans, null): functions, class
 * instances, dates and promises are rejected when the script is compiled.
 * The optional tag must be a compile-time string literal naming a preset artifact (chart,
 * table, metrics, board) declared in this script, and that declaration must have run first;
 * the item becomes one more point, row, tile value or card. A tag naming nothing, or a file or
 * markdown artifact, fails the run. Untagged items go to the run's results; tagged ones go to
 * both. Report findings, not chatter.
 */
declare function report(item: unknown, artifactId?: string): void;

// ---- Artifacts ----

/** The id a content artifact was published under and the version this call minted. */
interface ArtifactRef {
  id: string;
  version: number;
}

/** Card metadata shared by every artifact kind. */
interface ArtifactOptions {
  /** Shown on the card; defaults to the id. At most 120 characters (maxTitleLength). */
  title?: string;
  /** A sentence or two beside the title. At most 500 characters (maxDescriptionLength). */
  description?: string;
  /**
   * Marks the run's deliverable. At most one id per run is primary; once set it stays set for
   * later versions. Publish the deliverable once, at the end, marked primary, even when it is
   * the only artifact.
   */
  primary?: boolean;
}

/** Options of a published file. */
interface ArtifactFileOptions extends ArtifactOptions {
  /** Overrides the content type read off the file's extension. */
  contentType?: string;
}

/** One value taken from a reported item. */
interface ArtifactField {
  /** A dot path into the item, such as "timing.after". */
  field: string;
  label?: string;
  unit?: string;
}

/** A chart: one point per tagged item. */
interface ChartSpec extends ArtifactOptions {
  /** Defaults to "line". */
  type?: "line" | "bar" | "scatter";
  x: ArtifactField;
  /** Several fields are several series. */
  y: ArtifactField | ArtifactField[];
  /** Scale of the y axis; defaults to "linear". */
  scale?: "linear" | "log";
  /** A horizontal rule whose value comes from the first item that has the field. */
  baseline?: ArtifactField;
}

/** A table: one row per tagged item. */
interface TableSpec extends ArtifactOptions {
  columns: ArtifactField[];
  /** With a key, a later item with the same key value replaces the row; without, rows append. */
  key?: string;
}

/** A row of tiles; each tile shows the value from the newest item that has the field. */
interface MetricsSpec extends ArtifactOptions {
  metrics: ArtifactField[];
}

/** A board: one card per key value; a later item with the same key moves or updates the card. */
interface BoardSpec extends ArtifactOptions {
  key: string;
  /** The field holding the card's column. */
  status: string;
  /** Column order; items whose status is not listed land in a trailing "other" column. */
  columns: string[];
  /** The title field; defaults to the key. */
  cardTitle?: string;
  /** Extra fields shown on the card. */
  detail?: ArtifactField[];
}

/**
 * Artifacts the run publishes. Every id is a compile-time string literal of at most 64
 * characters (maxIdLength) from [A-Za-z0-9_.-]; the set of ids is fixed when the script is
 * submitted, and within one run an id belongs to one kind. At most 32 ids per run
 * (maxArtifactsPerRun) and 16 versions per id (maxVersionsPerArtifact).
 * Content publications (file, markdown) are effects: they resolve to an ArtifactRef and reject
 * catchably. Presets (chart, table, metrics, board) are declarations: they return nothing,
 * never touch a file, and fail the run on a conflict. Declare a dashboard only when there is
 * state worth watching while the run goes.
 */
declare const artifact: {
  /**
   * Publishes a workspace file (path workspace-relative, resolved like files.read). The bytes
   * are copied at publish time, so later edits never rewrite a version. Up to 20 MiB
   * (maxFileBytes). Rejects, catchably, rather than publish something empty: missing file, not
   * a file, outside the workspace, over the size cap, no artifact store. Publishing an id again
   * mints the next version and keeps the old ones.
   */
  file(id: string, path: string, opts?: ArtifactFileOptions): Promise<ArtifactRef>;
  /**
   * Publishes markdown text composed by the script, up to 256 KB (maxMarkdownBytes); the same
   * versioning and rejection rules as file.
   */
  markdown(id: string, content: string, opts?: ArtifactOptions): Promise<ArtifactRef>;
  /**
   * Declares a chart preset fed by report(item, id). Synchronous; declare it once, at the top.
   * The same id with an identical spec is a no-op; a different or malformed spec fails the run.
   * A serialised spec holds at most 8192 bytes (maxSpecSerializedBytes).
   */
  chart(id: string, spec: ChartSpec): void;
  /** Declares a table preset fed by report(item, id); the rules of chart apply. */
  table(id: string, spec: TableSpec): void;
  /** Declares a metrics preset fed by report(item, id); the rules of chart apply. */
  metrics(id: string, spec: MetricsSpec): void;
  /** Declares a board preset fed by report(item, id); the rules of chart apply. */
  board(id: string, spec: BoardSpec): void;
};

// ---- Phases ----

/**
 * Marks the start of a phase: a short name, in the user's language, for the steps that follow,
 * drawn as one node of the graph the user approves. Presentation only: it starts, waits for
 * and returns nothing. Its scope is the rest of the enclosing block (nested blocks and inlined
 * helper calls included); the enclosing phase resumes when that block ends. Two markers with
 * the same name are one phase. The name must be a non-empty compile-time string literal and
 * the call must stand alone as a statement. Mark every stage that does work, top to bottom,
 * naming what it accomplishes; fold setup and the final return into neighbouring phases. A
 * script without markers is still accepted and drawn step by step.
 */
declare function phase(name: string): void;

// ---- Workspace observations ----

/** One matching line. */
interface GrepMatch {
  /** Workspace-relative path. */
  path: string;
  /** One-based line number. */
  line: number;
  /** The full text of the line. */
  text: string;
}

/**
 * Read-only views of the workspace, executed by the host, journalled and replayed from the
 * record on resume (a resumed run sees the workspace as it was). Prefer handing paths to
 * actors; read here only when the script itself must shard or branch on content. There is no
 * write: writing to the world is an actor's task.
 */
declare const files: {
  /**
   * Workspace files matching a glob, workspace-relative and sorted. Over 2000 files the call
   * rejects instead of returning part of the list.
   */
  glob(pattern: string): Promise<string[]>;
  /** One workspace file as UTF-8 text; size-capped by the host. */
  read(path: string): Promise<string>;
  /**
   * Searches file contents with a ripgrep-compatible regular expression, optionally narrowed by
   * a path glob; one entry per matching line. Over 2000 matches or 256 KB of results the call
   * rejects instead of truncating.
   */
  grep(pattern: string, glob?: string): Promise<GrepMatch[]>;
};

/** Working-tree status of the workspace. */
interface GitStatus {
  /** Absent when HEAD is detached. */
  branch?: string;
  /** True when nothing is staged, modified or untracked. */
  clean: boolean;
  staged: string[];
  unstaged: string[];
  /** Honours ignore files. */
  untracked: string[];
}

/** One commit. */
interface GitCommit {
  /** The full hash. */
  hash: string;
  /** The first line of the message. */
  subject: string;
  author: string;
  /** Author date in ISO 8601. */
  date: string;
}

/**
 * Read-only repository views: each builds a fixed argument list for one allow-listed
 * subcommand, never a shell string; a base names a single ref (no ".." ranges); paths that come
 * back are workspace-relative. Changes outside the workspace are not reported (except by log).
 * Outside a repository, or without git, every call rejects catchably: use these inside
 * try/catch with a files.glob fallback. Journalled and replayed like files.
 */
declare const git: {
  /**
   * Changed paths: without a base, files modified against HEAD plus untracked files; with a
   * base ref, files differing from it in tracked history only.
   */
  changedFiles(base?: string): Promise<string[]>;
  /** Unified diff against the base (default HEAD), whole workspace or one path; over 512 KB it rejects. */
  diff(base?: string, path?: string): Promise<string>;
  /** The working-tree status. */
  status(): Promise<GitStatus>;
  /** Newest commits first: 20 by default, at most 100; repository-wide history. */
  log(count?: number): Promise<GitCommit[]>;
};

// ---- Commands ----

/** Outcome of one command. */
interface WorldRunResult {
  /** Nonzero exits are results too. */
  exitCode: number;
  /** Captured as UTF-8. */
  stdout: string;
  /** Captured as UTF-8. */
  stderr: string;
}

/**
 * Commands: the model generates, the code gates. Run the check here, parse its output with
 * plain script logic, and hand failures to an actor to fix; compose several calls instead of
 * shell syntax.
 */
declare const world: {
  /**
   * Runs one command with a fixed argument vector, never through a shell (no pipes,
   * redirection or variable expansion), in the workspace. `cmd` must be a compile-time string
   * literal: the command set is shown to the user at confirmation and only those commands can
   * run. A completed process resolves whatever its exit code; the call rejects, catchably, only
   * on a spawn failure or a time-out (default 300000 ms, per-call timeoutMs, no upper cap).
   * Each stream is capped at 256 KB; over it the call rejects. Executed once per call site and
   * iteration, journalled and replayed on resume; the arguments (a code string passed to an
   * interpreter included) are part of the journal key. A helper that needs the runtime's
   * built-in modules may run as an inline node script here.
   */
  run(cmd: string, args?: string[], opts?: { timeoutMs?: number }): Promise<WorldRunResult>;
};
