#!/usr/bin/env python3
"""Groups each target's sources into unity batches that compile as one translation unit.

Reads lines "<target>\t<source>" on standard input and writes "<target>\t<group>\t<source>" for
every source that joins a batch. Two files that define the same name at namespace scope (a helper
in an anonymous namespace, a file-static, a fixture class) never share a batch, and a file that
defines or undefines a macro stays alone, so a batch means what its files mean apart.
"""
import os
import re
import sys

BATCH = int(sys.argv[1]) if len(sys.argv) > 1 else 8

_STRIP = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]{0,16})\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S)
_NAMESPACE_HEAD = re.compile(r'(?:\bnamespace\s*([\w:]*)|\bextern\s*"")\s*$')
# A forward declaration names a type that a header or file defines.
_FORWARD = re.compile(r'(?:template\s*<[^;]*>\s*)?(?:struct|class|union)\s+\w+')
# A type's own name; a qualified name or a specialisation (`struct a::B<X>`) declares nothing new.
_TYPE = re.compile(r'\b(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(\w+)\s*(?:final\s*)?(?:[:{]|$)(?!:)')
_USING = re.compile(r'using\s+(?!namespace\b)[\w:]*::(\w+)$')
_ALIAS = re.compile(r'\busing\s+(\w+)\s*=')
# Macros that open a definition (TEST, TEST_F, MATCHER_P, MOLVEK_...) name nothing of their own.
_MACRO = re.compile(r'TEST|[A-Z][A-Z0-9]*_[A-Z0-9_]*')
_KEYWORDS = {'requires', 'return', 'if', 'while', 'for', 'switch', 'sizeof', 'decltype', 'noexcept',
             'alignas', 'static_assert', 'throw', 'explicit'}
_CALL = re.compile(r'(~?[\w:]+)\s*\($')


def _strip(text):
    return _STRIP.sub(lambda m: '""' if m.group(0)[:1] in '"R' else ' ', text)


def _declared(head):
    """The name a namespace-scope statement or definition head declares, if any."""
    head = head.strip()
    if not head or head.startswith('#'):
        return None
    m = _TYPE.search(head)
    if m and not re.search(r'\(', head[:m.start()]):
        return m.group(1)
    m = _ALIAS.search(head)
    if m:
        return m.group(1)
    m = _USING.match(head)
    if m:
        return m.group(1)
    if head.startswith(('using ', 'template', 'static_assert', 'friend ', 'namespace ')) and '(' not in head:
        return None
    # A function: the name before the first parenthesis at depth 0.
    depth = 0
    for i, c in enumerate(head):
        if c == '(' and depth == 0:
            m = _CALL.search(head[:i + 1])
            name = m.group(1) if m else None
            if not name or '::' in name or _MACRO.fullmatch(name) or name.startswith('operator') \
                    or name in _KEYWORDS:
                return None
            return name
        if c in '<[':
            depth += 1
        elif c in '>]':
            depth = max(0, depth - 1)
    # A variable: the identifier before '=', '{' or '['.
    m = re.search(r'\b([A-Za-z_]\w*)\s*(?:=|\{|\[|$)', head)
    if m and not _MACRO.fullmatch(m.group(1)):
        return m.group(1)
    return None


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
_header_names = {}


def _visible(path, seen):
    """Names the project headers that `path` includes declare (through their own includes),
    each with the headers that declare it."""
    names = {}
    try:
        text = open(path, encoding='utf-8', errors='replace').read()
    except OSError:
        return names
    for inc in _INCLUDE.findall(text):
        h = os.path.join(ROOT, inc)
        if h in seen or not os.path.isfile(h):
            continue
        seen.add(h)
        if h not in _header_names:
            _header_names[h] = _names(open(h, encoding='utf-8', errors='replace').read())
        defs, usings = _header_names[h]
        for n in defs:
            names.setdefault(n, set()).add(h)
        for n, target in usings.items():
            names.setdefault(n, set()).add(target)
        for n, hs in _visible(h, seen).items():
            names.setdefault(n, set()).update(hs)
    return names


def scan(path):
    """Returns (names the file adds, names its headers declare, whether it must stay alone)."""
    try:
        text = open(path, encoding='utf-8', errors='replace').read()
    except OSError:
        return set(), {}, True
    if re.search(r'^\s*#\s*(?:define|undef)\b', text, re.M):
        return set(), set(), True
    visible = _visible(path, set())
    defs, internal, usings, alone = _scan_text(text)
    # A file's own using-declarations count as what it sees; what it defines in an anonymous
    # namespace, and what else it defines that no header declares, are its own.
    for n, target in usings.items():
        visible.setdefault(n, set()).add(target)
    return internal | (defs - visible.keys()), visible, alone


def _names(text):
    """Each name a text declares, with what tells two declarations of it apart: the file that
    defines it, or the entity a using-declaration or alias names."""
    defs, _, usings, _ = _scan_text(text)
    return defs, usings


_LITERALS = {'std::chrono_literals', 'std::string_literals', 'std::string_view_literals', 'std::literals'}


def _scan_text(text):
    """Names defined or declared at namespace scope (qualified by their namespace; an anonymous
    namespace adds nothing), names brought in by using-declarations, and whether a
    using-directive there would leak a namespace into the files after it."""
    text = _strip(text)
    names = set()
    internal = set()
    usings = {}
    alone = False
    stack = []  # a namespace brace's name ('' when anonymous), None for any other brace
    head = []

    def qualified(n):
        return '::'.join([x for x in stack if x] + [n])

    for line in text.split('\n'):
        if line.lstrip().startswith('#'):
            continue
        for c in line + '\n':
            at_namespace_scope = all(x is not None for x in stack)
            if at_namespace_scope:
                if c == '{':
                    h = ''.join(head)
                    m = _NAMESPACE_HEAD.search(h)
                    if not m:
                        n = _declared(h)
                        if n:
                            names.add(qualified(n))
                            if '' in stack:
                                internal.add(qualified(n))
                    stack.append((m.group(1) or '') if m else None)
                    head = []
                elif c == ';':
                    h = ' '.join(''.join(head).split())
                    m = re.match(r'using namespace ([\w:]+)$', h)
                    if m:
                        alone = alone or m.group(1) not in _LITERALS
                    elif _USING.match(h):
                        usings[qualified(_USING.match(h).group(1))] = 'using:' + h.split()[-1].lstrip(':')
                    elif _ALIAS.search(h) and h.startswith('using '):
                        m = _ALIAS.search(h)
                        usings[qualified(m.group(1))] = 'alias:' + h[m.end():].strip()
                    elif not _FORWARD.fullmatch(h):
                        n = _declared(h)
                        if n:
                            names.add(qualified(n))
                            if '' in stack:
                                internal.add(qualified(n))
                    head = []
                elif c == '}':
                    if stack:
                        stack.pop()
                    head = []
                else:
                    head.append(c)
            else:
                if c == '{':
                    stack.append(None)
                elif c == '}':
                    stack.pop()
                    if all(x is not None for x in stack):
                        head = []
    return names, internal, usings, alone


def main():
    targets = {}
    for line in sys.stdin:
        line = line.rstrip('\n')
        if not line:
            continue
        target, source = line.split('\t', 1)
        targets.setdefault(target, []).append(source)
    out = []
    for target, sources in targets.items():
        # A file's own names may meet neither another file's own names nor the names its
        # headers declare (an anonymous helper beside a header's function of that name), and
        # two headers that declare one name apart are not included into one batch.
        groups = []  # (own names, visible names with their headers, files)
        for source in sorted(set(sources)):
            if not source.endswith('.cc'):
                continue
            own, visible, alone = scan(source)
            if alone:
                continue
            for g in groups:
                if len(g[2]) < BATCH and not (g[0] & own) and not (g[0] & visible.keys()) \
                        and not (own & g[1].keys()) \
                        and all(g[1][n] & visible[n] for n in visible.keys() & g[1].keys()):
                    g[0].update(own)
                    for n, hs in visible.items():
                        g[1].setdefault(n, set()).update(hs)
                    g[2].append(source)
                    break
            else:
                groups.append((set(own), {n: set(hs) for n, hs in visible.items()}, [source]))
        for i, (_, _, files) in enumerate(groups):
            if len(files) < 2:
                continue
            for f in files:
                out.append(f'{target}\tg{i}\t{f}')
    sys.stdout.write('\n'.join(out) + ('\n' if out else ''))


if __name__ == '__main__':
    main()
