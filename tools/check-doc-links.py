#!/usr/bin/env python3
"""Checks the links of README.md and docs/*.md: every relative link names a
file or folder of the tree, and every #anchor a heading of the page it points
to (GitHub's rule: lower case, punctuation dropped, blanks to dashes).

    python3 tools/check-doc-links.py [ROOT]

Prints each broken link with its file and line; exits 1 when there is one.
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
LINK = re.compile(r'(?<!\!)\[[^\]]*\]\(([^)\s]+)\)|!\[[^\]]*\]\(([^)\s]+)\)')
FENCE = re.compile(r'^\s*```')


def anchors(path):
    found = set()
    counts = {}
    fenced = False
    with open(path, encoding='utf-8') as f:
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
                continue
            m = None if fenced else re.match(r'^#{1,6} (.*)', line)
            if not m:
                continue
            slug = re.sub(r'[^\w\- ]', '', m.group(1).strip().lower()).replace(' ', '-')
            n = counts.get(slug, 0)
            counts[slug] = n + 1
            found.add(slug if n == 0 else f'{slug}-{n}')
    return found


def pages():
    yield os.path.join(root, 'README.md')
    docs = os.path.join(root, 'docs')
    for name in sorted(os.listdir(docs)):
        if name.endswith('.md'):
            yield os.path.join(docs, name)


broken = []
cache = {}
for page in pages():
    fenced = False
    with open(page, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                fenced = not fenced
            if fenced or line.startswith('    '):
                continue
            for m in LINK.finditer(line):
                target = m.group(1) or m.group(2)
                if re.match(r'^[a-z][a-z0-9+.-]*:', target):
                    continue  # http:, https:, mailto:
                path, _, anchor = target.partition('#')
                file = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                where = f'{os.path.relpath(page, root)}:{number}: {target}'
                if not os.path.exists(file):
                    broken.append(f'{where}: no such file')
                elif anchor:
                    if file not in cache:
                        cache[file] = anchors(file) if file.endswith('.md') else set()
                    if anchor not in cache[file]:
                        broken.append(f'{where}: no heading for #{anchor}')
for b in broken:
    print(b)
print(f'doc links: {len(broken)} broken' if broken else 'doc links: all resolve')
sys.exit(1 if broken else 0)
