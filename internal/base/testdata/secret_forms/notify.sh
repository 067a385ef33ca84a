#!/bin/sh
curl -X POST -H 'Content-type: application/json' --data '{"text":"deployed"}' https://hooks.slack.com/services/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
