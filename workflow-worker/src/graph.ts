// The flow graph over steps and phase markers, the phase graph condensed from it, and the
// preview the user confirms.
import { FacadeSites, visibleText } from './sites';
import { Region, Trace, TraceEvent } from './trace';

export interface FlowNode {
  id: string;
  kind: 'issue' | 'mark';
  phase: string;
  alongside?: string[];
}

export interface FlowEdge {
  from: string;
  to: string;
  kind: string;
  via?: string;
}

interface Exit {
  from: string;
  kind: string;
  via?: string;
}

interface Jump {
  kind: string;
  sources: Exit[];
  target: string;
}

export const MAX_PREVIEW_PHASES = 32;
export const MAX_PREVIEW_EDGES = 128;
// Validation refuses a script with more (see MAX_ACTION_SITES): the list is every action.
export const MAX_PREVIEW_ACTIONS = 64;

const PRIORITY: Record<string, number> = { next: 0, branch: 1, fork: 1, exit: 2, join: 2, jump: 2, loop: 3, throw: 4, 'may-throw': 4 };

const dedupe = (xs: Exit[]): Exit[] => {
  const seen = new Set<string>();
  return xs.filter((x) => {
    const k = `${x.from}\u0000${x.kind}\u0000${x.via ?? ''}`;
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
};
const relabel = (xs: Exit[], kind: string, via?: string): Exit[] =>
  dedupe(xs.map((x) => (PRIORITY[x.kind] < PRIORITY[kind] ? withKind(x.from, kind, via) : x)));
const setKind = (xs: Exit[], kind: string, via?: string): Exit[] => dedupe(xs.map((x) => withKind(x.from, kind, via)));
const withKind = (from: string, kind: string, via?: string): Exit => (via === undefined ? { from, kind } : { from, kind, via });

type Child = { region: Region } | { event: TraceEvent; index: number };

export function buildFlowGraph(trace: Trace): { nodes: FlowNode[]; edges: FlowEdge[]; phases?: any[]; phaseEdges?: any[] } {
  const byId = new Map(trace.regions.map((r) => [r.id, r]));
  const children = new Map<string, Child[]>(trace.regions.map((r) => [r.id, []]));
  const first = new Map<string, number>();
  trace.events.forEach((e, index) => {
    const inner = e.regions[e.regions.length - 1] ?? trace.root;
    children.get(inner)!.push({ event: e, index });
    for (const r of e.regions.length ? e.regions : [trace.root]) if (!first.has(r)) first.set(r, index);
  });
  const order = new Map(trace.regions.map((r, i) => [r.id, i]));
  for (const r of trace.regions) if (r.parent) children.get(r.parent)!.push({ region: r });
  const key = (c: Child) => ('event' in c ? c.index : first.get(c.region.id) ?? Infinity);
  for (const list of children.values()) {
    list.sort((a, b) => {
      const ka = key(a);
      const kb = key(b);
      if (ka !== kb) return ka - kb;
      return ('region' in a ? order.get(a.region.id)! : -1) - ('region' in b ? order.get(b.region.id)! : -1);
    });
  }
  const within = (id: string, ancestor: string) => {
    for (let r: Region | undefined = byId.get(id); r; r = r.parent ? byId.get(r.parent) : undefined) if (r.id === ancestor) return true;
    return false;
  };

  const nodes: FlowNode[] = [];
  const counts = new Map<string, number>();
  const edges: FlowEdge[] = [];
  let pending: Jump[] = [];
  const parked = new Map<string, { exits: Exit[]; phases: Set<string> }>();
  let tokens = 0;

  const edge = (x: Exit, to: string) => edges.push(x.via === undefined ? { from: x.from, to, kind: x.kind } : { from: x.from, to, kind: x.kind, via: x.via });
  const takeJumps = (target: string, kinds: string[]) => {
    const out = pending.filter((j) => j.target === target && kinds.includes(j.kind));
    pending = pending.filter((j) => !out.includes(j));
    return out;
  };

  const leaf = (e: TraceEvent, exits: Exit[]): Exit[] => {
    if (e.type === 'issue' || e.type === 'mark') {
      const base = e.type === 'issue' ? e.step! : e.phase!;
      const n = (counts.get(base) ?? 0) + 1;
      counts.set(base, n);
      const node: FlowNode = { id: `${base}@${n}`, kind: e.type, phase: e.phase! };
      if (e.type === 'mark') {
        const along = new Set<string>();
        for (const [region, p] of parked) if (!e.regions.includes(region)) for (const ph of p.phases) if (ph !== e.phase) along.add(ph);
        if (along.size) node.alongside = [...along].sort();
      }
      nodes.push(node);
      for (const x of exits) edge(x, node.id);
      return [{ from: node.id, kind: 'next' }];
    }
    if (e.type === 'settle') {
      let out = exits;
      for (const id of e.joins ?? []) {
        const p = parked.get(id);
        if (p) {
          out = dedupe([...out, ...p.exits]);
          parked.delete(id);
        }
      }
      return out;
    }
    if (e.type === 'jump') {
      const k = e.kind!;
      const sources =
        k === 'continue' || k === 'recur' ? relabel(exits, 'loop', k) : k === 'break' ? relabel(exits, 'exit', 'break') : k === 'return' ? relabel(exits, 'jump', 'return') : relabel(exits, 'throw');
      pending.push({ kind: k, sources, target: e.target! });
      return [];
    }
    return exits;
  };

  const seq = (r: Region, exits: Exit[]): Exit[] => {
    for (const c of children.get(r.id)!) exits = visit(c, exits);
    return exits;
  };

  // Walks a region's children from a private entry point, then puts the real predecessors in.
  const subWalk = (r: Region, incoming: Exit[], walker: (r: Region, e: Exit[]) => Exit[] = seq) => {
    const token = `\u0000sub${++tokens}`;
    const edgeStart = edges.length;
    const pendingBefore = new Set(pending);
    const out = walker(r, [{ from: token, kind: 'next' }]);
    const entries: string[] = [];
    const rest: FlowEdge[] = [];
    for (const e of edges.splice(edgeStart)) {
      if (e.from !== token) {
        rest.push(e);
        continue;
      }
      entries.push(e.to);
      for (const p of relabel(incoming, e.kind, e.via)) edge(p, e.to);
    }
    edges.push(...rest);
    const swap = (xs: Exit[]) => dedupe(xs.flatMap((x) => (x.from === token ? relabel(incoming, x.kind, x.via) : [x])));
    for (const j of pending) if (!pendingBefore.has(j)) j.sources = swap(j.sources);
    for (const p of parked.values()) p.exits = swap(p.exits);
    const pass = out.filter((x) => x.from === token);
    return { entries: [...new Set(entries)], exits: out.filter((x) => x.from !== token), pass: swap(pass) };
  };

  const enclosingAttempt = (r: Region): string | undefined => {
    for (let p = r.parent ? byId.get(r.parent) : undefined; p; p = p.parent ? byId.get(p.parent) : undefined) if (p.kind === 'attempt') return p.id;
    return undefined;
  };
  const throwOn = (r: Region, xs: Exit[]) => {
    if (!xs.length) return;
    const a = enclosingAttempt(r);
    if (a) pending.push({ kind: 'throw', sources: xs, target: a });
    else for (const x of xs) edge(x, 'abort');
  };

  const region = (r: Region, exits: Exit[]): Exit[] => {
    if (r.strand) {
      const nodesBefore = nodes.length;
      const sw = subWalk(r, relabel(exits, 'fork'), kindWalk);
      const returns = setKind(takeJumps(r.id, ['return']).flatMap((j) => j.sources), 'join', 'return');
      const inc = new Set(exits.map((x) => x.from));
      const park = dedupe([...relabel(sw.exits, 'join'), ...returns]).filter((x) => !inc.has(x.from));
      const ph = new Set(nodes.slice(nodesBefore).map((n) => n.phase));
      if (park.length || ph.size) parked.set(r.id, { exits: park, phases: ph });
      return exits;
    }
    return kindWalk(r, exits);
  };

  const kindWalk = (r: Region, exits: Exit[]): Exit[] => {
    switch (r.kind) {
      case 'choice': {
        let cur = exits;
        let prev: Exit[] = [];
        const outs: Exit[] = [];
        let hasBranch = false;
        for (const c of children.get(r.id)!) {
          if ('region' in c && c.region.kind === 'branch') {
            hasBranch = true;
            const start = dedupe([...relabel(cur, 'branch'), ...(r.fallthrough ? prev : [])]);
            const be = region(c.region, start);
            if (r.fallthrough) prev = be;
            else outs.push(...be);
          } else cur = visit(c, cur);
        }
        let out = r.fallthrough ? prev : outs;
        if (!r.exhaustive || !hasBranch) out = [...out, ...relabel(cur, 'branch')];
        out = [...out, ...setKind(takeJumps(r.id, ['break']).flatMap((j) => j.sources), 'branch')];
        return dedupe(out);
      }
      case 'loop': {
        const sw = subWalk(r, exits);
        const breaks = takeJumps(r.id, ['break']).flatMap((j) => j.sources);
        const backs = takeJumps(r.id, ['continue', 'recur']).flatMap((j) => j.sources);
        if (r.recursive) {
          for (const b of backs) for (const e of sw.entries) edge(b, e);
          return dedupe([...sw.exits, ...sw.pass, ...breaks]);
        }
        for (const b of [...relabel(sw.exits, 'loop'), ...backs]) for (const e of sw.entries) edge(b, e);
        if (!sw.entries.length) return dedupe([...sw.exits, ...sw.pass, ...breaks, ...(r.entered ? [] : exits)]);
        return dedupe([...relabel([...sw.exits, ...sw.pass], 'exit'), ...breaks, ...(r.entered ? [] : relabel(exits, 'exit'))]);
      }
      case 'fanout': {
        const sw = subWalk(r, relabel(exits, 'fork'));
        const returns = setKind(takeJumps(r.id, ['return']).flatMap((j) => j.sources), 'join', 'return');
        if (!sw.entries.length) return dedupe([...sw.exits, ...sw.pass, ...returns]);
        return dedupe([...relabel([...sw.exits, ...sw.pass], 'join'), ...returns]);
      }
      case 'call': {
        const out = seq(r, exits);
        return dedupe([...out, ...setKind(takeJumps(r.id, ['return']).flatMap((j) => j.sources), 'next')]);
      }
      case 'try': {
        const kids = children.get(r.id)!.filter((c): c is { region: Region } => 'region' in c);
        const attempt = kids.find((c) => c.region.kind === 'attempt')?.region;
        if (!attempt) return seq(r, exits);
        const catcher = kids.find((c) => c.region.kind === 'catch')?.region;
        const fin = kids.find((c) => c.region.kind === 'finally')?.region;
        const pendingBefore = new Set(pending);
        const nodesBefore = nodes.length;
        const a = seq(attempt, exits);
        let throws: Exit[] = [
          ...nodes.slice(nodesBefore).filter((n) => n.kind === 'issue').map((n) => ({ from: n.id, kind: 'may-throw' })),
          ...takeJumps(attempt.id, ['throw']).flatMap((j) => j.sources),
        ];
        let normal = a;
        if (catcher) {
          normal = dedupe([...a, ...seq(catcher, dedupe(throws))]);
          throws = [];
        }
        if (!fin) {
          throwOn(r, dedupe(throws));
          return normal;
        }
        const held = pending.filter((j) => !pendingBefore.has(j) && !within(j.target, r.id));
        pending = pending.filter((j) => !held.includes(j));
        const f = seq(fin, dedupe([...normal, ...throws, ...held.flatMap((j) => j.sources)]));
        for (const j of held) {
          const k = j.kind;
          const sources = k === 'continue' || k === 'recur' ? relabel(f, 'loop', k) : k === 'break' ? relabel(f, 'exit', 'break') : k === 'return' ? relabel(f, 'jump', 'return') : relabel(f, 'throw');
          pending.push({ kind: k, sources, target: j.target });
        }
        if (throws.length) throwOn(r, relabel(f, 'throw'));
        return normal.length ? f : [];
      }
      default:
        return seq(r, exits);
    }
  };

  const visit = (c: Child, exits: Exit[]): Exit[] => ('event' in c ? leaf(c.event, exits) : region(c.region, exits));

  const rootRegion = byId.get(trace.root)!;
  let exits: Exit[] = [{ from: 'entry', kind: 'next' }];
  const detached: Region[] = [];
  for (const c of children.get(trace.root)!) {
    if ('region' in c && c.region.detached) detached.push(c.region);
    else exits = visit(c, exits);
  }
  for (const x of exits) edge(x, 'sink');
  for (const j of takeJumps(rootRegion.id, ['return'])) for (const x of j.sources) edge(x, 'sink');
  for (const j of takeJumps(rootRegion.id, ['throw'])) for (const x of j.sources) edge(x, 'abort');
  for (const p of parked.values()) for (const x of p.exits) edge(x, 'sink');
  for (const d of detached) {
    pending = [];
    parked.clear();
    region(d, []);
  }
  pending = [];
  parked.clear();

  const pos = new Map<string, number>([['entry', -1]]);
  nodes.forEach((n, i) => pos.set(n.id, i));
  pos.set('sink', nodes.length);
  pos.set('abort', nodes.length + 1);
  const sorted = sortEdges(uniqueEdges(edges), pos);

  const graph: { nodes: FlowNode[]; edges: FlowEdge[]; phases?: any[]; phaseEdges?: any[] } = { nodes, edges: sorted };
  if (trace.phases.length) {
    const phaseOrder = ['unphased', ...trace.phases.map((p) => p.id)];
    const used = new Set(nodes.map((n) => n.phase));
    const list = phaseOrder.filter((p) => used.has(p)).map((id) => {
      const along = new Set<string>();
      for (const n of nodes) if (n.kind === 'mark' && n.phase === id) for (const a of n.alongside ?? []) if (a !== id) along.add(a);
      const e: any = { id };
      if (id !== 'unphased') e.name = trace.phases.find((p) => p.id === id)!.name;
      if (along.size) e.alongside = [...along].sort((x, y) => phaseOrder.indexOf(x) - phaseOrder.indexOf(y));
      return e;
    });
    const phaseOf = new Map(nodes.map((n) => [n.id, n.phase]));
    const mapped = sorted
      .map((e) => ({ ...e, from: phaseOf.get(e.from) ?? e.from, to: phaseOf.get(e.to) ?? e.to }))
      .filter((e) => e.from !== e.to || e.kind === 'loop');
    const ppos = new Map<string, number>([['entry', -1]]);
    list.forEach((p, i) => ppos.set(p.id, i));
    ppos.set('sink', list.length);
    ppos.set('abort', list.length + 1);
    graph.phases = list;
    graph.phaseEdges = sortEdges(uniqueEdges(mapped), ppos);
  }
  return graph;
}

function uniqueEdges(es: FlowEdge[]): FlowEdge[] {
  const seen = new Set<string>();
  return es.filter((e) => {
    const k = `${e.from}\u0000${e.to}\u0000${e.kind}\u0000${e.via ?? ''}`;
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

function sortEdges(es: FlowEdge[], pos: Map<string, number>): FlowEdge[] {
  const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  return [...es].sort(
    (a, b) => (pos.get(a.from) ?? 0) - (pos.get(b.from) ?? 0) || (pos.get(a.to) ?? 0) - (pos.get(b.to) ?? 0) || cmp(a.kind, b.kind) || cmp(a.via ?? '', b.via ?? ''),
  );
}

export function buildPreview(graph: ReturnType<typeof buildFlowGraph>, sites: FacadeSites): any {
  const actions = [...sites.asks, ...sites.worldReads]
    .sort((a, b) => a.order - b.order)
    .slice(0, MAX_PREVIEW_ACTIONS)
    .map((s) => ({ id: s.id, label: s.label, kind: s.id.slice(0, s.id.indexOf('#')) }));
  const phases = (graph.phases ?? [])
    .filter((p) => p.id !== 'unphased')
    .slice(0, MAX_PREVIEW_PHASES)
    // A phase name reads as what it holds, as a label does.
    .map((p) => ({ id: p.id, name: visibleText(p.name), alongside: p.alongside ?? [] }));
  const edges = (graph.phaseEdges ?? []).slice(0, MAX_PREVIEW_EDGES).map((e) => (e.via === undefined ? { from: e.from, kind: e.kind, to: e.to } : { from: e.from, kind: e.kind, to: e.to, via: e.via }));
  const dynamic = graph.edges.some((e) => e.kind === 'branch' || e.kind === 'loop' || e.kind === 'fork');
  return { phases, edges, actions, dynamic };
}
