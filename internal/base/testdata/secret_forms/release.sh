#!/bin/sh
set -e
export GITHUB_TOKEN=ghp_RKXLOx9uxxLLcCCnDMkIJNwkldV11dO1SAvS
gh release create "v$1" dist/*
