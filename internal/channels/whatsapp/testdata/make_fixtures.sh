#!/usr/bin/env bash
# Rebuilds the media fixtures of the tests with Debian's imagemagick, sox and zip.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 8x8 xc:red image.png
sox -n -r 8000 -c 1 -b 16 clip.wav synth 0.05 sine 440
mkdir -p "$tmp/docx/word" "$tmp/docx/_rels"
printf '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>' \
  > "$tmp/docx/[Content_Types].xml"
printf '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"/>' \
  > "$tmp/docx/word/document.xml"
rm -f notes.docx archive.zip
(cd "$tmp/docx" && zip -q -X -r "$OLDPWD/notes.docx" '[Content_Types].xml' word)
printf 'hello\n' > "$tmp/hello.txt"
(cd "$tmp" && zip -q -X "$OLDPWD/archive.zip" hello.txt)
