/*
 * Holds the JSON Schema text for the memory-learning records as a compile-time constant and hands
 * it out through one accessor, with no parsing or building at run time. The text is one object
 * whose keys match each record's title, and references are absolute, so a validator must register
 * the members by $id before it resolves any: MemoryCandidateStore leads to MemoryCandidate, which
 * leads to LearningOrigin. Renaming a record therefore means changing its key, title, $id and
 * every $ref to it together. Required and nullable are separate: stale_after_ms must be present in
 * MemoryCandidate though it may be null, while MemoryItem may omit it.
 */
#include "internal/engine/methods/memory_learning_methods.h"

namespace molvek::engine {

namespace {

// Generated once from the learning records and kept verbatim: what memory.learning.schema
// answers, byte for byte. Each record is written once: a record that uses another names it by
// its $id, which the other members of this one document carry.
constexpr std::string_view kLearningSchema = R"schema({
  "ConsolidationDecision": {
    "$id": "https://molvek.local/schema/learning/ConsolidationDecision.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "How a candidate relates to the stored facts.",
    "properties": {
      "relation": {
        "enum": [
          "equivalent",
          "changed",
          "distinct",
          "uncertain"
        ],
        "type": "string"
      },
      "target_id": {
        "anyOf": [
          {
            "type": "string"
          },
          {
            "type": "null"
          }
        ]
      }
    },
    "required": [
      "relation",
      "target_id"
    ],
    "title": "ConsolidationDecision",
    "type": "object"
  },
  "LearningExtraction": {
    "$id": "https://molvek.local/schema/learning/LearningExtraction.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The extraction model's answer.",
    "properties": {
      "candidates": {
        "items": {
          "$ref": "https://molvek.local/schema/learning/MemoryCandidateDraft.json"
        },
        "maxItems": 32,
        "type": "array"
      }
    },
    "required": [
      "candidates"
    ],
    "title": "LearningExtraction",
    "type": "object"
  },
  "LearningModelRequest": {
    "$id": "https://molvek.local/schema/learning/LearningModelRequest.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "One prompt for the learning model.",
    "properties": {
      "max_tokens": {
        "maximum": 4096,
        "minimum": 1,
        "type": "integer"
      },
      "prompt": {
        "description": "Prompt text.",
        "maxLength": 48000,
        "type": "string"
      },
      "purpose": {
        "enum": [
          "extract",
          "consolidate"
        ],
        "type": "string"
      }
    },
    "required": [
      "max_tokens",
      "prompt",
      "purpose"
    ],
    "title": "LearningModelRequest",
    "type": "object"
  },
  "LearningModelResponse": {
    "$id": "https://molvek.local/schema/learning/LearningModelResponse.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The learning model's text.",
    "properties": {
      "text": {
        "type": "string"
      }
    },
    "required": [
      "text"
    ],
    "title": "LearningModelResponse",
    "type": "object"
  },
  "LearningOrigin": {
    "$id": "https://molvek.local/schema/learning/LearningOrigin.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "Where a candidate came from.",
    "enum": [
      "tool",
      "extractor",
      "implicit_promotion"
    ],
    "title": "LearningOrigin",
    "type": "string"
  },
  "MemoryCandidate": {
    "$id": "https://molvek.local/schema/learning/MemoryCandidate.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "A fact learned but not yet in memory.",
    "properties": {
      "applicability": {
        "additionalProperties": false,
        "description": "Where a fact applies.",
        "properties": {
          "project_keys": {
            "items": {
              "maxLength": 128,
              "minLength": 1,
              "type": "string"
            },
            "maxItems": 8,
            "type": "array"
          }
        },
        "required": [],
        "type": "object"
      },
      "candidate_id": {
        "type": "string"
      },
      "confidence": {
        "description": "Confidence between 0 and 1.",
        "maximum": 1,
        "minimum": 0,
        "type": "number"
      },
      "first_observed_at_ms": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "kind": {
        "enum": [
          "profile",
          "preference",
          "constraint",
          "state",
          "reference"
        ],
        "type": "string"
      },
      "last_observed_at_ms": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "lifecycle": {
        "enum": [
          "pending",
          "eligible"
        ],
        "type": "string"
      },
      "observed_days": {
        "items": {
          "maximum": 18446744073709551615,
          "minimum": 0,
          "type": "integer"
        },
        "maxItems": 32,
        "type": "array"
      },
      "observed_task_ids": {
        "items": {
          "type": "string"
        },
        "maxItems": 16,
        "type": "array"
      },
      "origin": {
        "$ref": "https://molvek.local/schema/learning/LearningOrigin.json"
      },
      "provenance": {
        "additionalProperties": false,
        "description": "Where a fact was seen.",
        "properties": {
          "conversation_refs": {
            "items": {
              "type": "string"
            },
            "maxItems": 16,
            "type": "array"
          },
          "source": {
            "enum": [
              "owner_user",
              "assistant",
              "external_content",
              "authoritative_source"
            ],
            "type": "string"
          },
          "task_ids": {
            "items": {
              "type": "string"
            },
            "maxItems": 16,
            "type": "array"
          }
        },
        "required": [
          "source"
        ],
        "type": "object"
      },
      "semantic_key": {
        "description": "Semantic key of the fact.",
        "maxLength": 128,
        "minLength": 1,
        "pattern": "^[a-z0-9][a-z0-9_.:-]*$",
        "type": "string"
      },
      "signal_class": {
        "enum": [
          "correction",
          "explicit",
          "decision",
          "recurrence",
          "implicit"
        ],
        "type": "string"
      },
      "source": {
        "enum": [
          "owner_user",
          "assistant",
          "external_content",
          "authoritative_source"
        ],
        "type": "string"
      },
      "stale_after_ms": {
        "anyOf": [
          {
            "maximum": 18446744073709551615,
            "minimum": 0,
            "type": "integer"
          },
          {
            "type": "null"
          }
        ]
      },
      "stale_hint": {
        "enum": [
          "explicit",
          "short_term",
          "open_ended",
          "unknown"
        ],
        "type": "string"
      },
      "statement": {
        "description": "The fact as one sentence.",
        "maxLength": 512,
        "type": "string"
      },
      "temporal_scope": {
        "enum": [
          "durable",
          "task_local",
          "prospective"
        ],
        "type": "string"
      },
      "value": {
        "description": "The normalised fact.",
        "maxLength": 2000,
        "type": "string"
      }
    },
    "required": [
      "applicability",
      "candidate_id",
      "confidence",
      "first_observed_at_ms",
      "kind",
      "last_observed_at_ms",
      "lifecycle",
      "observed_days",
      "observed_task_ids",
      "provenance",
      "semantic_key",
      "signal_class",
      "source",
      "stale_after_ms",
      "stale_hint",
      "statement",
      "temporal_scope",
      "value"
    ],
    "title": "MemoryCandidate",
    "type": "object"
  },
  "MemoryCandidateDraft": {
    "$id": "https://molvek.local/schema/learning/MemoryCandidateDraft.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "A candidate as the extraction model proposes it.",
    "properties": {
      "applicability": {
        "additionalProperties": false,
        "description": "Where a fact applies.",
        "properties": {
          "project_keys": {
            "items": {
              "maxLength": 128,
              "minLength": 1,
              "type": "string"
            },
            "maxItems": 8,
            "type": "array"
          }
        },
        "required": [],
        "type": "object"
      },
      "confidence": {
        "description": "Confidence between 0 and 1.",
        "maximum": 1,
        "minimum": 0,
        "type": "number"
      },
      "conversation_refs": {
        "items": {
          "type": "string"
        },
        "maxItems": 16,
        "type": "array"
      },
      "evidence_quote": {
        "anyOf": [
          {
            "type": "string"
          },
          {
            "type": "null"
          }
        ]
      },
      "kind": {
        "enum": [
          "profile",
          "preference",
          "constraint",
          "state",
          "reference"
        ],
        "type": "string"
      },
      "origin": {
        "$ref": "https://molvek.local/schema/learning/LearningOrigin.json"
      },
      "semantic_key": {
        "description": "Semantic key of the fact.",
        "maxLength": 128,
        "minLength": 1,
        "pattern": "^[a-z0-9][a-z0-9_.:-]*$",
        "type": "string"
      },
      "signal_class": {
        "enum": [
          "correction",
          "explicit",
          "decision",
          "recurrence",
          "implicit"
        ],
        "type": "string"
      },
      "source": {
        "enum": [
          "owner_user",
          "assistant",
          "external_content",
          "authoritative_source"
        ],
        "type": "string"
      },
      "stale_after_ms": {
        "anyOf": [
          {
            "maximum": 18446744073709551615,
            "minimum": 0,
            "type": "integer"
          },
          {
            "type": "null"
          }
        ]
      },
      "stale_hint": {
        "enum": [
          "explicit",
          "short_term",
          "open_ended",
          "unknown"
        ],
        "type": "string"
      },
      "statement": {
        "description": "The fact as one sentence.",
        "maxLength": 512,
        "type": "string"
      },
      "temporal_scope": {
        "enum": [
          "durable",
          "task_local",
          "prospective"
        ],
        "type": "string"
      },
      "value": {
        "description": "The normalised fact.",
        "maxLength": 2000,
        "type": "string"
      }
    },
    "required": [
      "applicability",
      "confidence",
      "kind",
      "semantic_key",
      "signal_class",
      "source",
      "stale_after_ms",
      "stale_hint",
      "statement",
      "temporal_scope",
      "value"
    ],
    "title": "MemoryCandidateDraft",
    "type": "object"
  },
  "MemoryCandidateStore": {
    "$id": "https://molvek.local/schema/learning/MemoryCandidateStore.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The candidate store of one memory scope.",
    "properties": {
      "candidates": {
        "items": {
          "$ref": "https://molvek.local/schema/learning/MemoryCandidate.json"
        },
        "maxItems": 128,
        "type": "array"
      },
      "pending_proposals": {
        "items": {
          "$ref": "https://molvek.local/schema/learning/MemoryPendingProposal.json"
        },
        "maxItems": 32,
        "type": "array"
      },
      "schema_version": {
        "const": 1
      },
      "scope_binding": {
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      },
      "suppressions": {
        "items": {
          "$ref": "https://molvek.local/schema/learning/MemoryProposalSuppression.json"
        },
        "maxItems": 128,
        "type": "array"
      },
      "undo_records": {
        "items": {
          "$ref": "https://molvek.local/schema/learning/MemoryProposalUndoRecord.json"
        },
        "maxItems": 32,
        "type": "array"
      }
    },
    "required": [
      "candidates",
      "schema_version",
      "scope_binding"
    ],
    "title": "MemoryCandidateStore",
    "type": "object"
  },
  "MemoryClarificationAnswer": {
    "$id": "https://molvek.local/schema/learning/MemoryClarificationAnswer.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The owner's answer to a clarifying proposal.",
    "properties": {
      "answer": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalChoice.json"
      },
      "proposal_id": {
        "type": "string"
      }
    },
    "required": [
      "answer",
      "proposal_id"
    ],
    "title": "MemoryClarificationAnswer",
    "type": "object"
  },
  "MemoryImportCandidate": {
    "$id": "https://molvek.local/schema/learning/MemoryImportCandidate.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "One entry an import would add.",
    "properties": {
      "candidate_id": {
        "type": "string"
      },
      "item": {
        "$ref": "https://molvek.local/schema/learning/MemoryItem.json"
      },
      "provenance": {
        "$ref": "https://molvek.local/schema/learning/MemoryImportProvenance.json"
      },
      "warnings": {
        "items": {
          "type": "string"
        },
        "type": "array"
      }
    },
    "required": [
      "candidate_id",
      "item",
      "provenance"
    ],
    "title": "MemoryImportCandidate",
    "type": "object"
  },
  "MemoryImportCommitRequest": {
    "$id": "https://molvek.local/schema/learning/MemoryImportCommitRequest.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Commits the chosen entries of a prepared import.",
    "properties": {
      "authorization_generation": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "candidate_ids": {
        "items": {
          "type": "string"
        },
        "maxItems": 128,
        "type": "array"
      },
      "preview_id": {
        "type": "string"
      },
      "schema_version": {
        "const": 1,
        "description": "Schema version; always 1."
      },
      "scope_binding": {
        "description": "The memory scope binding.",
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "authorization_generation",
      "candidate_ids",
      "preview_id",
      "schema_version",
      "scope_binding"
    ],
    "title": "MemoryImportCommitRequest",
    "type": "object"
  },
  "MemoryImportPrepareRequest": {
    "$id": "https://molvek.local/schema/learning/MemoryImportPrepareRequest.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "Asks for the preview of an import of earlier memory files.",
    "properties": {
      "legacy": {
        "additionalProperties": false,
        "description": "The earlier memory files.",
        "properties": {
          "feedback": {
            "description": "File text.",
            "maxLength": 48000,
            "type": "string"
          },
          "project": {
            "description": "File text.",
            "maxLength": 48000,
            "type": "string"
          },
          "reference": {
            "description": "File text.",
            "maxLength": 48000,
            "type": "string"
          },
          "user": {
            "description": "File text.",
            "maxLength": 48000,
            "type": "string"
          }
        },
        "required": [],
        "type": "object"
      },
      "schema_version": {
        "const": 1,
        "description": "Schema version; always 1."
      },
      "scope_binding": {
        "description": "The memory scope binding.",
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "legacy",
      "schema_version",
      "scope_binding"
    ],
    "title": "MemoryImportPrepareRequest",
    "type": "object"
  },
  "MemoryImportPreview": {
    "$id": "https://molvek.local/schema/learning/MemoryImportPreview.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "What an import would add.",
    "properties": {
      "candidates": {
        "items": {
          "$ref": "https://molvek.local/schema/learning/MemoryImportCandidate.json"
        },
        "maxItems": 128,
        "type": "array"
      },
      "preview_id": {
        "type": "string"
      },
      "warnings": {
        "items": {
          "type": "string"
        },
        "type": "array"
      }
    },
    "required": [
      "candidates",
      "preview_id"
    ],
    "title": "MemoryImportPreview",
    "type": "object"
  },
  "MemoryImportProvenance": {
    "$id": "https://molvek.local/schema/learning/MemoryImportProvenance.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Where an imported entry came from.",
    "properties": {
      "digest": {
        "pattern": "^[0-9a-f]{64}$",
        "type": "string"
      },
      "line": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "source": {
        "enum": [
          "user",
          "project",
          "feedback",
          "reference"
        ],
        "type": "string"
      }
    },
    "required": [
      "digest",
      "source"
    ],
    "title": "MemoryImportProvenance",
    "type": "object"
  },
  "MemoryImportReceipt": {
    "$id": "https://molvek.local/schema/learning/MemoryImportReceipt.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "What an import wrote.",
    "properties": {
      "committed_generation": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "item_ids": {
        "items": {
          "type": "string"
        },
        "maxItems": 128,
        "type": "array"
      },
      "receipt_id": {
        "type": "string"
      }
    },
    "required": [
      "committed_generation",
      "item_ids",
      "receipt_id"
    ],
    "title": "MemoryImportReceipt",
    "type": "object"
  },
  "MemoryImportReceiptRequest": {
    "$id": "https://molvek.local/schema/learning/MemoryImportReceiptRequest.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Names an import's receipt.",
    "properties": {
      "receipt_id": {
        "type": "string"
      },
      "schema_version": {
        "const": 1,
        "description": "Schema version; always 1."
      },
      "scope_binding": {
        "description": "The memory scope binding.",
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "receipt_id",
      "schema_version",
      "scope_binding"
    ],
    "title": "MemoryImportReceiptRequest",
    "type": "object"
  },
  "MemoryImportUndoResult": {
    "$id": "https://molvek.local/schema/learning/MemoryImportUndoResult.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The undo of an import.",
    "properties": {
      "committed_generation": {
        "anyOf": [
          {
            "maximum": 18446744073709551615,
            "minimum": 0,
            "type": "integer"
          },
          {
            "type": "null"
          }
        ]
      },
      "status": {
        "enum": [
          "undone",
          "stale",
          "not_found"
        ],
        "type": "string"
      }
    },
    "required": [
      "committed_generation",
      "status"
    ],
    "title": "MemoryImportUndoResult",
    "type": "object"
  },
  "MemoryItem": {
    "$id": "https://molvek.local/schema/learning/MemoryItem.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "One durable fact in personal memory.",
    "properties": {
      "applicability": {
        "additionalProperties": false,
        "description": "Where a fact applies.",
        "properties": {
          "project_keys": {
            "items": {
              "maxLength": 128,
              "minLength": 1,
              "type": "string"
            },
            "maxItems": 8,
            "type": "array"
          }
        },
        "required": [],
        "type": "object"
      },
      "confidence": {
        "description": "Confidence between 0 and 1.",
        "maximum": 1,
        "minimum": 0,
        "type": "number"
      },
      "id": {
        "minLength": 1,
        "type": "string"
      },
      "kind": {
        "enum": [
          "profile",
          "preference",
          "constraint",
          "state",
          "reference"
        ],
        "type": "string"
      },
      "lineage_id": {
        "type": "string"
      },
      "observed_at_ms": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "provenance": {
        "additionalProperties": false,
        "description": "Where a fact was seen.",
        "properties": {
          "conversation_refs": {
            "items": {
              "type": "string"
            },
            "maxItems": 16,
            "type": "array"
          },
          "source": {
            "enum": [
              "owner_user",
              "assistant",
              "external_content",
              "authoritative_source"
            ],
            "type": "string"
          },
          "task_ids": {
            "items": {
              "type": "string"
            },
            "maxItems": 16,
            "type": "array"
          }
        },
        "required": [
          "source"
        ],
        "type": "object"
      },
      "semantic_key": {
        "description": "Semantic key of the fact.",
        "maxLength": 128,
        "minLength": 1,
        "pattern": "^[a-z0-9][a-z0-9_.:-]*$",
        "type": "string"
      },
      "stale_after_ms": {
        "anyOf": [
          {
            "maximum": 18446744073709551615,
            "minimum": 0,
            "type": "integer"
          },
          {
            "type": "null"
          }
        ]
      },
      "statement": {
        "description": "The fact as one sentence.",
        "maxLength": 512,
        "type": "string"
      },
      "updated_at_ms": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "value": {
        "description": "The normalised durable fact.",
        "maxLength": 2000,
        "type": "string"
      }
    },
    "required": [
      "applicability",
      "confidence",
      "id",
      "kind",
      "lineage_id",
      "observed_at_ms",
      "provenance",
      "semantic_key",
      "statement",
      "updated_at_ms",
      "value"
    ],
    "title": "MemoryItem",
    "type": "object"
  },
  "MemoryItemSnapshot": {
    "$id": "https://molvek.local/schema/learning/MemoryItemSnapshot.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The stored facts of a scope.",
    "properties": {
      "items": {
        "items": {
          "$ref": "https://molvek.local/schema/learning/MemoryItem.json"
        },
        "maxItems": 64,
        "type": "array"
      },
      "schema_version": {
        "const": 1,
        "description": "Schema version; always 1."
      }
    },
    "required": [
      "items",
      "schema_version"
    ],
    "title": "MemoryItemSnapshot",
    "type": "object"
  },
  "MemoryLearningCaptureOutcome": {
    "$id": "https://molvek.local/schema/learning/MemoryLearningCaptureOutcome.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "How the task ended.",
    "enum": [
      "completed",
      "cancelled",
      "failed"
    ],
    "title": "MemoryLearningCaptureOutcome",
    "type": "string"
  },
  "MemoryLearningCaptureRequest": {
    "$id": "https://molvek.local/schema/learning/MemoryLearningCaptureRequest.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "A finished task handed to learning.",
    "properties": {
      "current_project_keys": {
        "items": {
          "maxLength": 128,
          "minLength": 1,
          "type": "string"
        },
        "maxItems": 8,
        "type": "array"
      },
      "learning_mode": {
        "enum": [
          "auto",
          "confirm"
        ],
        "type": "string"
      },
      "observed_at_ms": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "outcome": {
        "$ref": "https://molvek.local/schema/learning/MemoryLearningCaptureOutcome.json"
      },
      "schema_version": {
        "const": 1,
        "description": "Schema version; always 1."
      },
      "scope_binding": {
        "description": "The memory scope binding.",
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      },
      "task_id": {
        "minLength": 1,
        "type": "string"
      },
      "transcript": {
        "items": {
          "additionalProperties": false,
          "description": "One transcript message.",
          "properties": {
            "content": {
              "description": "Message text.",
              "maxLength": 8000,
              "type": "string"
            },
            "role": {
              "enum": [
                "user",
                "referenced_user",
                "assistant",
                "tool"
              ],
              "type": "string"
            }
          },
          "required": [
            "content",
            "role"
          ],
          "type": "object"
        },
        "maxItems": 40,
        "type": "array"
      }
    },
    "required": [
      "observed_at_ms",
      "outcome",
      "schema_version",
      "scope_binding",
      "task_id",
      "transcript"
    ],
    "title": "MemoryLearningCaptureRequest",
    "type": "object"
  },
  "MemoryLearningCaptureResponse": {
    "$id": "https://molvek.local/schema/learning/MemoryLearningCaptureResponse.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The answer of a capture.",
    "properties": {
      "outcome": {
        "type": "string"
      },
      "proposals": {
        "anyOf": [
          {
            "items": {
              "$ref": "https://molvek.local/schema/learning/MemoryProposal.json"
            },
            "type": "array"
          },
          {
            "type": "null"
          }
        ]
      },
      "result": {
        "anyOf": [
          {
            "$ref": "https://molvek.local/schema/learning/MemoryLearningCaptureResult.json"
          },
          {
            "type": "null"
          }
        ]
      },
      "status": {
        "anyOf": [
          {
            "$ref": "https://molvek.local/schema/learning/MemoryLearningCaptureStatus.json"
          },
          {
            "type": "null"
          }
        ]
      },
      "task_id": {
        "anyOf": [
          {
            "type": "string"
          },
          {
            "type": "null"
          }
        ]
      }
    },
    "required": [
      "outcome",
      "result"
    ],
    "title": "MemoryLearningCaptureResponse",
    "type": "object"
  },
  "MemoryLearningCaptureResult": {
    "$id": "https://molvek.local/schema/learning/MemoryLearningCaptureResult.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Counts of one capture.",
    "properties": {
      "captured_candidates": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "committed_generation": {
        "anyOf": [
          {
            "maximum": 18446744073709551615,
            "minimum": 0,
            "type": "integer"
          },
          {
            "type": "null"
          }
        ]
      },
      "consolidations": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "eligible_candidates": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "expired_candidates": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "held": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "noop": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "promoted": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "proposed": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "rejected_candidates": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      }
    },
    "required": [
      "captured_candidates",
      "committed_generation",
      "consolidations",
      "eligible_candidates",
      "expired_candidates",
      "held",
      "noop",
      "promoted",
      "rejected_candidates"
    ],
    "title": "MemoryLearningCaptureResult",
    "type": "object"
  },
  "MemoryLearningCaptureStatus": {
    "$id": "https://molvek.local/schema/learning/MemoryLearningCaptureStatus.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "Why a capture did nothing.",
    "enum": [
      "disabled",
      "skipped"
    ],
    "title": "MemoryLearningCaptureStatus",
    "type": "string"
  },
  "MemoryLearningStatus": {
    "$id": "https://molvek.local/schema/learning/MemoryLearningStatus.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Candidate counts of a scope.",
    "properties": {
      "eligible": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "pending": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      }
    },
    "required": [
      "eligible",
      "pending"
    ],
    "title": "MemoryLearningStatus",
    "type": "object"
  },
  "MemoryLearningStatusRequest": {
    "$id": "https://molvek.local/schema/learning/MemoryLearningStatusRequest.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Names a scope.",
    "properties": {
      "schema_version": {
        "const": 1,
        "description": "Schema version; always 1."
      },
      "scope_binding": {
        "description": "The memory scope binding.",
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "schema_version",
      "scope_binding"
    ],
    "title": "MemoryLearningStatusRequest",
    "type": "object"
  },
  "MemoryLearningSuppressRequest": {
    "$id": "https://molvek.local/schema/learning/MemoryLearningSuppressRequest.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Drops candidates and proposals by key.",
    "properties": {
      "schema_version": {
        "const": 1,
        "description": "Schema version; always 1."
      },
      "scope_binding": {
        "description": "The memory scope binding.",
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      },
      "semantic_keys": {
        "items": {
          "description": "Semantic key of the fact.",
          "maxLength": 128,
          "minLength": 1,
          "pattern": "^[a-z0-9][a-z0-9_.:-]*$",
          "type": "string"
        },
        "maxItems": 128,
        "type": "array"
      }
    },
    "required": [
      "schema_version",
      "scope_binding",
      "semantic_keys"
    ],
    "title": "MemoryLearningSuppressRequest",
    "type": "object"
  },
  "MemoryLearningSuppressResult": {
    "$id": "https://molvek.local/schema/learning/MemoryLearningSuppressResult.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "How many candidates were dropped.",
    "properties": {
      "suppressed": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      }
    },
    "required": [
      "suppressed"
    ],
    "title": "MemoryLearningSuppressResult",
    "type": "object"
  },
  "MemoryPendingProposal": {
    "$id": "https://molvek.local/schema/learning/MemoryPendingProposal.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "A proposal with the candidate behind it.",
    "properties": {
      "candidate": {
        "$ref": "https://molvek.local/schema/learning/MemoryCandidate.json"
      },
      "expected_item_version": {
        "type": "string"
      },
      "proposal": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposal.json"
      }
    },
    "required": [
      "candidate",
      "proposal"
    ],
    "title": "MemoryPendingProposal",
    "type": "object"
  },
  "MemoryProposal": {
    "$id": "https://molvek.local/schema/learning/MemoryProposal.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "A change of memory waiting for the owner.",
    "properties": {
      "authorization_generation": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "choices": {
        "items": {
          "$ref": "https://molvek.local/schema/learning/MemoryProposalChoice.json"
        },
        "maxItems": 6,
        "type": "array"
      },
      "created_at_ms": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "existing": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalExisting.json"
      },
      "expires_at_ms": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "item": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalItem.json"
      },
      "kind": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalKind.json"
      },
      "locale": {
        "type": "string"
      },
      "op": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalOp.json"
      },
      "proposal_id": {
        "type": "string"
      },
      "task_id": {
        "type": "string"
      }
    },
    "required": [
      "authorization_generation",
      "choices",
      "created_at_ms",
      "expires_at_ms",
      "item",
      "kind",
      "op",
      "proposal_id",
      "task_id"
    ],
    "title": "MemoryProposal",
    "type": "object"
  },
  "MemoryProposalChoice": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalChoice.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "An answer the owner may give.",
    "enum": [
      "accept",
      "reject",
      "keep_existing",
      "replace",
      "add_separate",
      "skip"
    ],
    "title": "MemoryProposalChoice",
    "type": "string"
  },
  "MemoryProposalCommittedWrite": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalCommittedWrite.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "A write a proposal made.",
    "properties": {
      "generation": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "item_id": {
        "type": "string"
      },
      "op": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalWriteOp.json"
      },
      "version": {
        "type": "string"
      },
      "write_id": {
        "type": "string"
      }
    },
    "required": [
      "generation",
      "item_id",
      "op",
      "version",
      "write_id"
    ],
    "title": "MemoryProposalCommittedWrite",
    "type": "object"
  },
  "MemoryProposalExisting": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalExisting.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The stored fact a proposal would change.",
    "properties": {
      "item_id": {
        "type": "string"
      },
      "statement": {
        "type": "string"
      }
    },
    "required": [
      "item_id",
      "statement"
    ],
    "title": "MemoryProposalExisting",
    "type": "object"
  },
  "MemoryProposalItem": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalItem.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The fact a proposal shows.",
    "properties": {
      "kind": {
        "enum": [
          "profile",
          "preference",
          "constraint",
          "state",
          "reference"
        ],
        "type": "string"
      },
      "scope": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalScope.json"
      },
      "semantic_key": {
        "description": "Semantic key of the fact.",
        "maxLength": 128,
        "minLength": 1,
        "pattern": "^[a-z0-9][a-z0-9_.:-]*$",
        "type": "string"
      },
      "statement": {
        "description": "Card sentence.",
        "maxLength": 512,
        "type": "string"
      }
    },
    "required": [
      "kind",
      "scope",
      "semantic_key",
      "statement"
    ],
    "title": "MemoryProposalItem",
    "type": "object"
  },
  "MemoryProposalKind": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalKind.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "A plain confirmation, or a clarification between two facts.",
    "enum": [
      "confirm",
      "clarify"
    ],
    "title": "MemoryProposalKind",
    "type": "string"
  },
  "MemoryProposalListRequest": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalListRequest.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Names a scope.",
    "properties": {
      "schema_version": {
        "const": 1,
        "description": "Schema version; always 1."
      },
      "scope_binding": {
        "description": "The memory scope binding.",
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "schema_version",
      "scope_binding"
    ],
    "title": "MemoryProposalListRequest",
    "type": "object"
  },
  "MemoryProposalListResult": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalListResult.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The proposals waiting for the owner.",
    "properties": {
      "proposals": {
        "items": {
          "$ref": "https://molvek.local/schema/learning/MemoryProposal.json"
        },
        "maxItems": 32,
        "type": "array"
      }
    },
    "required": [
      "proposals"
    ],
    "title": "MemoryProposalListResult",
    "type": "object"
  },
  "MemoryProposalOp": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalOp.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "What a proposal does.",
    "enum": [
      "add",
      "update",
      "forget"
    ],
    "title": "MemoryProposalOp",
    "type": "string"
  },
  "MemoryProposalRespondRequest": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalRespondRequest.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The owner's answer to a proposal.",
    "properties": {
      "answer": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalChoice.json"
      },
      "authorization_generation": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "proposal_id": {
        "minLength": 1,
        "type": "string"
      },
      "schema_version": {
        "const": 1,
        "description": "Schema version; always 1."
      },
      "scope_binding": {
        "description": "The memory scope binding.",
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "answer",
      "authorization_generation",
      "proposal_id",
      "schema_version",
      "scope_binding"
    ],
    "title": "MemoryProposalRespondRequest",
    "type": "object"
  },
  "MemoryProposalRespondResult": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalRespondResult.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "What an answer did.",
    "properties": {
      "committed_generation": {
        "anyOf": [
          {
            "maximum": 18446744073709551615,
            "minimum": 0,
            "type": "integer"
          },
          {
            "type": "null"
          }
        ]
      },
      "committed_write": {
        "anyOf": [
          {
            "$ref": "https://molvek.local/schema/learning/MemoryProposalCommittedWrite.json"
          },
          {
            "type": "null"
          }
        ]
      },
      "status": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalRespondStatus.json"
      }
    },
    "required": [
      "committed_generation",
      "committed_write",
      "status"
    ],
    "title": "MemoryProposalRespondResult",
    "type": "object"
  },
  "MemoryProposalRespondStatus": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalRespondStatus.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "What an answer did.",
    "enum": [
      "committed",
      "discarded",
      "stale"
    ],
    "title": "MemoryProposalRespondStatus",
    "type": "string"
  },
  "MemoryProposalScope": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalScope.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "Where a proposed fact applies.",
    "enum": [
      "global",
      "current_project"
    ],
    "title": "MemoryProposalScope",
    "type": "string"
  },
  "MemoryProposalSuppression": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalSuppression.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "A change the owner declined, held back until a time.",
    "properties": {
      "semantic_key": {
        "description": "Semantic key of the fact.",
        "maxLength": 128,
        "minLength": 1,
        "pattern": "^[a-z0-9][a-z0-9_.:-]*$",
        "type": "string"
      },
      "until_ms": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "value_digest": {
        "pattern": "^[0-9a-f]{64}$",
        "type": "string"
      }
    },
    "required": [
      "semantic_key",
      "until_ms",
      "value_digest"
    ],
    "title": "MemoryProposalSuppression",
    "type": "object"
  },
  "MemoryProposalUndoRecord": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalUndoRecord.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "What reverts one committed write.",
    "properties": {
      "created_at_ms": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "generation": {
        "maximum": 18446744073709551615,
        "minimum": 0,
        "type": "integer"
      },
      "item_id": {
        "type": "string"
      },
      "op": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalWriteOp.json"
      },
      "pre_image": {
        "$ref": "https://molvek.local/schema/learning/MemoryItem.json"
      },
      "proposal_id": {
        "type": "string"
      },
      "version": {
        "type": "string"
      },
      "write_id": {
        "type": "string"
      }
    },
    "required": [
      "created_at_ms",
      "generation",
      "item_id",
      "op",
      "proposal_id",
      "version",
      "write_id"
    ],
    "title": "MemoryProposalUndoRecord",
    "type": "object"
  },
  "MemoryProposalUndoRequest": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalUndoRequest.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Reverts one committed write.",
    "properties": {
      "proposal_id": {
        "minLength": 1,
        "type": "string"
      },
      "schema_version": {
        "const": 1,
        "description": "Schema version; always 1."
      },
      "scope_binding": {
        "description": "The memory scope binding.",
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      },
      "write_id": {
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "proposal_id",
      "schema_version",
      "scope_binding",
      "write_id"
    ],
    "title": "MemoryProposalUndoRequest",
    "type": "object"
  },
  "MemoryProposalUndoResult": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalUndoResult.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "What an undo did.",
    "properties": {
      "committed_generation": {
        "anyOf": [
          {
            "maximum": 18446744073709551615,
            "minimum": 0,
            "type": "integer"
          },
          {
            "type": "null"
          }
        ]
      },
      "status": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalUndoStatus.json"
      }
    },
    "required": [
      "committed_generation",
      "status"
    ],
    "title": "MemoryProposalUndoResult",
    "type": "object"
  },
  "MemoryProposalUndoStatus": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalUndoStatus.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "What an undo did.",
    "enum": [
      "undone",
      "stale",
      "not_found"
    ],
    "title": "MemoryProposalUndoStatus",
    "type": "string"
  },
  "MemoryProposalWriteOp": {
    "$id": "https://molvek.local/schema/learning/MemoryProposalWriteOp.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "How a write changed an item.",
    "enum": [
      "add",
      "update"
    ],
    "title": "MemoryProposalWriteOp",
    "type": "string"
  },
  "MemoryProposeOp": {
    "$id": "https://molvek.local/schema/learning/MemoryProposeOp.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "What the owner asked.",
    "enum": [
      "remember",
      "update",
      "forget"
    ],
    "title": "MemoryProposeOp",
    "type": "string"
  },
  "MemoryProposeToolInput": {
    "$id": "https://molvek.local/schema/learning/MemoryProposeToolInput.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "allOf": [
      {
        "if": {
          "properties": {
            "op": {
              "const": "remember"
            }
          },
          "required": [
            "op"
          ]
        },
        "then": {
          "properties": {
            "value": {
              "minLength": 1,
              "type": "string"
            }
          },
          "required": [
            "value"
          ]
        }
      },
      {
        "if": {
          "properties": {
            "op": {
              "const": "update"
            }
          },
          "required": [
            "op"
          ]
        },
        "then": {
          "properties": {
            "value": {
              "minLength": 1,
              "type": "string"
            }
          },
          "required": [
            "value"
          ]
        }
      }
    ],
    "description": "The memory_propose tool's input.",
    "properties": {
      "evidence_quote": {
        "description": "Verbatim from the owner's current message.",
        "type": "string"
      },
      "kind": {
        "enum": [
          "profile",
          "preference",
          "constraint",
          "state",
          "reference"
        ],
        "type": "string"
      },
      "op": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposeOp.json"
      },
      "scope": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposalScope.json"
      },
      "semantic_key": {
        "anyOf": [
          {
            "description": "Semantic key of the fact.",
            "maxLength": 128,
            "minLength": 1,
            "pattern": "^[a-z0-9][a-z0-9_.:-]*$",
            "type": "string"
          },
          {
            "type": "null"
          }
        ]
      },
      "signal_class": {
        "enum": [
          "explicit",
          "implicit",
          "correction"
        ],
        "type": "string"
      },
      "statement": {
        "description": "The confirmation-card sentence shown to the owner.",
        "maxLength": 512,
        "type": "string"
      },
      "value": {
        "anyOf": [
          {
            "description": "The normalised durable fact; required for remember and update.",
            "maxLength": 2000,
            "type": "string"
          },
          {
            "type": "null"
          }
        ]
      }
    },
    "required": [
      "evidence_quote",
      "kind",
      "op",
      "scope",
      "statement"
    ],
    "title": "MemoryProposeToolInput",
    "type": "object"
  },
  "MemoryProposeToolOutput": {
    "$id": "https://molvek.local/schema/learning/MemoryProposeToolOutput.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The memory_propose tool's answer.",
    "properties": {
      "proposal_id": {
        "type": "string"
      },
      "reason_code": {
        "pattern": "^MEMORY_[A-Z_]+$",
        "type": "string"
      },
      "status": {
        "$ref": "https://molvek.local/schema/learning/MemoryProposeToolStatus.json"
      }
    },
    "required": [
      "status"
    ],
    "title": "MemoryProposeToolOutput",
    "type": "object"
  },
  "MemoryProposeToolStatus": {
    "$id": "https://molvek.local/schema/learning/MemoryProposeToolStatus.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "The tool's answer.",
    "enum": [
      "pending",
      "committed",
      "noop",
      "rejected"
    ],
    "title": "MemoryProposeToolStatus",
    "type": "string"
  }
}
)schema";

}  // namespace

// Returns a view of the literal's static storage, so nothing is allocated or copied, the caller
// frees nothing and the view stays valid for the whole run. The raw literal opens directly on the
// brace but closes after a line break, so the view starts with "{" and ends with "}" plus a
// newline; that newline counts towards size() and matters to a byte comparison. A caller that
// parses the text should keep 64-bit integers exact: the bound 18446744073709551615 is 2^64 - 1,
// and a double would round it to 18446744073709551616.
std::string_view learningSchemaJSON() { return kLearningSchema; }

}  // namespace molvek::engine
