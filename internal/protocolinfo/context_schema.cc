// The context schema document that context.schema answers: one JSON Schema (draft 2020-12)
// per record of the agent and context protocol, keys in ascending byte order at every level,
// so the compact answer is this text without its white space.
#include "internal/protocolinfo/protocolinfo.h"

namespace molvek::protocolinfo {

// clang-format off
extern const std::string_view contextSchemaJSON = R"json({
  "AgentChatParams": {
    "$defs": {
      "AgentPiiConfig": {
        "description": "Per-session redaction settings. When present they replace the runtime's environment settings entirely.",
        "properties": {
          "enabled": {
            "type": "boolean"
          },
          "mode": {
            "anyOf": [
              {
                "$ref": "#/$defs/AgentPiiRedactionMode"
              },
              {
                "type": "null"
              }
            ],
            "description": "The redaction mode; absent means \"placeholder\"."
          }
        },
        "required": [
          "enabled"
        ],
        "type": "object"
      },
      "AgentPiiRedactionMode": {
        "description": "How personal data is redacted: irreversible placeholders or reversible pseudonyms.",
        "enum": [
          "placeholder",
          "pseudonymize"
        ],
        "type": "string"
      },
      "AgentRunPolicy": {
        "description": "The optional policy of one run: budgets and the finalizer's output ceiling.",
        "properties": {
          "finalizer_max_tokens": {
            "description": "Output ceiling of the tool-free finalizer only. Absent keeps the provider default; zero is refused.",
            "format": "uint32",
            "minimum": 1,
            "type": [
              "integer",
              "null"
            ]
          },
          "surface": {
            "type": [
              "string",
              "null"
            ]
          },
          "tool_calls": {
            "anyOf": [
              {
                "$ref": "#/$defs/RunBudgetThreshold"
              },
              {
                "type": "null"
              }
            ]
          },
          "wall_clock_ms": {
            "anyOf": [
              {
                "$ref": "#/$defs/RunBudgetThreshold"
              },
              {
                "type": "null"
              }
            ]
          }
        },
        "type": "object"
      },
      "BridgeToolDescriptor": {
        "description": "A tool as the host describes it to the runtime.",
        "properties": {
          "deferred": {
            "default": false,
            "type": "boolean"
          },
          "description": {
            "default": "",
            "type": "string"
          },
          "input_schema": {
            "default": {
              "properties": {},
              "type": "object"
            }
          },
          "name": {
            "type": "string"
          },
          "prompt_guidelines": {
            "default": [],
            "items": {
              "type": "string"
            },
            "type": "array"
          },
          "prompt_snippet": {
            "default": null,
            "type": [
              "string",
              "null"
            ]
          },
          "side_effect": {
            "$ref": "#/$defs/BridgeToolSideEffect",
            "description": "Serves only the bridge's execution and budget rules; never reaches the tool schema sent to a model provider."
          },
          "tags": {
            "default": [],
            "items": {
              "type": "string"
            },
            "type": "array"
          }
        },
        "required": [
          "name",
          "side_effect"
        ],
        "type": "object"
      },
      "BridgeToolSideEffect": {
        "description": "What running the tool may change. Required on every tool descriptor and never filled in silently.",
        "enum": [
          "read_only",
          "write",
          "execute",
          "verify",
          "unknown"
        ],
        "type": "string"
      },
      "ContextAssemblyParams": {
        "additionalProperties": false,
        "description": "The runtime assembles the personal-memory context layer itself (context tools and frames) from the configured memory store.",
        "properties": {
          "allow_memory_control": {
            "default": false,
            "description": "Exposes the context-management tool (correct or forget, confirmed by the host).",
            "type": "boolean"
          },
          "current_project_keys": {
            "default": [],
            "description": "Trusted project associations of the host's workspace.",
            "items": {
              "type": "string"
            },
            "type": "array"
          },
          "enterprise_knowledge": {
            "description": "Organisation sources fetched through the run host.",
            "type": [
              "boolean",
              "null"
            ]
          },
          "has_derived_history": {
            "type": [
              "boolean",
              "null"
            ]
          },
          "has_untracked_history": {
            "type": [
              "boolean",
              "null"
            ]
          },
          "legacy_scope_bindings": {
            "description": "Earlier derived bindings whose stored lineage is reset, not trusted.",
            "items": {
              "type": "string"
            },
            "type": "array"
          },
          "local_memory": {
            "description": "Read the configured local memory without enabling signed-in sync or learning.",
            "type": [
              "boolean",
              "null"
            ]
          },
          "scope_binding": {
            "description": "Opaque account-layer binding of the frame (not the memory scope).",
            "type": "string"
          },
          "session_id": {
            "type": "string"
          }
        },
        "required": [
          "scope_binding",
          "session_id"
        ],
        "type": "object"
      },
      "ContextBlock": {
        "additionalProperties": false,
        "description": "One block of host-owned context.",
        "properties": {
          "content": {
            "type": "string"
          },
          "evidence": {
            "default": [],
            "items": {
              "$ref": "#/$defs/ContextEvidence"
            },
            "type": "array"
          },
          "id": {
            "type": "string"
          },
          "kind": {
            "$ref": "#/$defs/ContextBlockKind"
          }
        },
        "required": [
          "id",
          "kind",
          "content"
        ],
        "type": "object"
      },
      "ContextBlockKind": {
        "description": "The role of a context block in the frame.",
        "enum": [
          "catalog",
          "routing",
          "evidence"
        ],
        "type": "string"
      },
      "ContextCitationMetadata": {
        "description": "How a reference is cited, by the kind of its source.",
        "oneOf": [
          {
            "properties": {
              "type": {
                "const": "personal_memory",
                "type": "string"
              }
            },
            "required": [
              "type"
            ],
            "type": "object"
          },
          {
            "properties": {
              "page": {
                "format": "uint32",
                "minimum": 0,
                "type": [
                  "integer",
                  "null"
                ]
              },
              "source_system": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "space_id": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "stable_view_url": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "type": {
                "const": "knowledge_document",
                "type": "string"
              }
            },
            "required": [
              "type"
            ],
            "type": "object"
          },
          {
            "properties": {
              "page_id": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "space_id": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "stable_view_url": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "type": {
                "const": "compiled_wiki",
                "type": "string"
              }
            },
            "required": [
              "type"
            ],
            "type": "object"
          }
        ]
      },
      "ContextDependency": {
        "additionalProperties": false,
        "description": "An object that a reference or resource was derived from.",
        "properties": {
          "object_id": {
            "type": "string"
          },
          "source_kind": {
            "$ref": "#/$defs/ContextSourceKind"
          },
          "version": {
            "description": "Opaque version token of the providing source; tokens of different sources are not ordered.",
            "type": [
              "string",
              "null"
            ]
          }
        },
        "required": [
          "source_kind",
          "object_id"
        ],
        "type": "object"
      },
      "ContextEvidence": {
        "additionalProperties": false,
        "description": "One piece of evidence behind a context block.",
        "properties": {
          "citation": {
            "anyOf": [
              {
                "$ref": "#/$defs/ContextCitationMetadata"
              },
              {
                "type": "null"
              }
            ]
          },
          "derived_from": {
            "default": [],
            "items": {
              "$ref": "#/$defs/ContextDependency"
            },
            "type": "array"
          },
          "freshness": {
            "$ref": "#/$defs/ContextFreshness"
          },
          "model_reference": {
            "description": "Stable handle shown to the model across runs. It grants nothing: the host resolves the current reference before any read or governance action.",
            "type": [
              "string",
              "null"
            ]
          },
          "object_id": {
            "type": "string"
          },
          "reference": {
            "description": "Run-local handle issued by the host; never a credential.",
            "type": "string"
          },
          "source_kind": {
            "$ref": "#/$defs/ContextSourceKind"
          },
          "title": {
            "description": "Display title verified by the host, never rebuilt from the evidence text.",
            "type": [
              "string",
              "null"
            ]
          },
          "use_policy": {
            "$ref": "#/$defs/ContextUsePolicy"
          },
          "version": {
            "description": "Opaque version token of the providing source; compared for equality only.",
            "type": [
              "string",
              "null"
            ]
          }
        },
        "required": [
          "reference",
          "source_kind",
          "object_id",
          "freshness",
          "use_policy"
        ],
        "type": "object"
      },
      "ContextFrame": {
        "additionalProperties": false,
        "description": "Host-owned evidence, validated and refreshed by the runtime before model requests.",
        "properties": {
          "blocks": {
            "items": {
              "$ref": "#/$defs/ContextBlock"
            },
            "type": "array"
          },
          "expires_at_ms": {
            "description": "A deadline for admitting requests, not a promise of lasting access.",
            "format": "uint64",
            "minimum": 0,
            "type": "integer"
          },
          "redact_history": {
            "default": false,
            "description": "Withhold generated history and summaries whose supporting evidence was invalidated.",
            "type": "boolean"
          },
          "revision": {
            "type": "string"
          },
          "run_id": {
            "type": "string"
          },
          "schema_version": {
            "format": "uint32",
            "minimum": 0,
            "type": "integer"
          },
          "scope_binding": {
            "description": "Opaque binding resolved by the trusted account layer, never taken from model parameters.",
            "type": "string"
          }
        },
        "required": [
          "schema_version",
          "scope_binding",
          "run_id",
          "revision",
          "expires_at_ms",
          "blocks"
        ],
        "type": "object"
      },
      "ContextFreshness": {
        "description": "How current the source of a reference is.",
        "enum": [
          "current",
          "stale",
          "unknown"
        ],
        "type": "string"
      },
      "ContextSourceKind": {
        "description": "The kind of source that a context reference comes from.",
        "enum": [
          "personal_memory",
          "knowledge_document",
          "compiled_wiki",
          "conversation",
          "tool_evidence",
          "file_document"
        ],
        "type": "string"
      },
      "ContextUsePolicy": {
        "description": "Whether a reference may support an answer or only guide navigation.",
        "enum": [
          "evidence",
          "navigation_only"
        ],
        "type": "string"
      },
      "MemoryLearningInput": {
        "additionalProperties": false,
        "description": "The host's canonical owner turns for the memory-learning capture, separate from the provider input, which may carry wrappers.",
        "properties": {
          "current_project_keys": {
            "description": "The only project identities that learning may store.",
            "items": {
              "type": "string"
            },
            "type": "array"
          },
          "current_user_message": {
            "type": "string"
          },
          "recent_user_messages": {
            "default": [],
            "items": {
              "type": "string"
            },
            "type": "array"
          }
        },
        "required": [
          "current_user_message"
        ],
        "type": "object"
      },
      "RunBudgetThreshold": {
        "description": "A soft and a hard limit of one run budget.",
        "properties": {
          "hard": {
            "format": "uint64",
            "minimum": 0,
            "type": [
              "integer",
              "null"
            ]
          },
          "soft": {
            "format": "uint64",
            "minimum": 0,
            "type": [
              "integer",
              "null"
            ]
          }
        },
        "type": "object"
      },
      "SkillUsageAttribution": {
        "additionalProperties": false,
        "description": "A skill prompt that the host actually put into this run.",
        "properties": {
          "content_digest": {
            "type": "string"
          },
          "definition_id": {
            "type": "string"
          },
          "installation_id": {
            "type": [
              "string",
              "null"
            ]
          },
          "origin": {
            "$ref": "#/$defs/SkillUsageOrigin"
          },
          "skill_name": {
            "type": [
              "string",
              "null"
            ]
          },
          "skill_slug": {
            "type": "string"
          },
          "skill_version": {
            "type": [
              "string",
              "null"
            ]
          }
        },
        "required": [
          "origin",
          "definition_id",
          "skill_slug",
          "content_digest"
        ],
        "type": "object"
      },
      "SkillUsageOrigin": {
        "description": "Where an invoked skill came from.",
        "enum": [
          "market",
          "builtin",
          "local"
        ],
        "type": "string"
      }
    },
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "description": "The parameters of agent.chat and agent.start that concern the bridge between host and runtime; other run parameters are read by the run handlers themselves.",
    "properties": {
      "context_assembly": {
        "anyOf": [
          {
            "$ref": "#/$defs/ContextAssemblyParams"
          },
          {
            "type": "null"
          }
        ],
        "description": "The runtime assembles the context layer itself; excludes context_frame."
      },
      "context_frame": {
        "anyOf": [
          {
            "$ref": "#/$defs/ContextFrame"
          },
          {
            "type": "null"
          }
        ],
        "description": "Host-owned evidence, validated and refreshed by the runtime before model requests."
      },
      "context_window": {
        "description": "Context capacity of the selected model, resolved by the caller.",
        "format": "uint32",
        "minimum": 1,
        "type": "integer"
      },
      "enable_auto_extend_max_turns": {
        "description": "Opt-in extension of an explicit max_turns; absent means false; no effect without max_turns.",
        "type": [
          "boolean",
          "null"
        ]
      },
      "explicit_skill_invocations": {
        "description": "Skill prompts that the host actually put into this run; mere availability does not count.",
        "items": {
          "$ref": "#/$defs/SkillUsageAttribution"
        },
        "type": "array"
      },
      "input_modalities": {
        "description": "Input modalities of the selected model (\"text\", \"image\"). Empty or absent means undeclared, and consumers then refuse rather than guess from the model name.",
        "items": {
          "type": "string"
        },
        "type": "array"
      },
      "max_turns": {
        "description": "Ceiling on the provider sampling steps within one user request (not on user turns or tool calls); absent means no ceiling.",
        "format": "uint32",
        "minimum": 1,
        "type": [
          "integer",
          "null"
        ]
      },
      "memory_capture_async": {
        "description": "The host consumes the memory-capture pending and finished events. Absent: the end-of-run capture puts its receipt into the run result; true: the turn returns first and the receipt follows as events.",
        "type": [
          "boolean",
          "null"
        ]
      },
      "memory_learning_enabled": {
        "description": "The runtime runs one bounded memory-learning capture at the end of the run; off when absent; a failed capture is only logged.",
        "type": [
          "boolean",
          "null"
        ]
      },
      "memory_learning_input": {
        "anyOf": [
          {
            "$ref": "#/$defs/MemoryLearningInput"
          },
          {
            "type": "null"
          }
        ],
        "description": "The host's canonical owner turns for that capture; when absent a conservative fallback is used that never takes wrapped or provider history as owner evidence."
      },
      "memory_scope_binding": {
        "description": "Host-owned personal-memory identity, independent of the frame's binding; older hosts omit it and the frame's binding applies.",
        "type": [
          "string",
          "null"
        ]
      },
      "pii": {
        "anyOf": [
          {
            "$ref": "#/$defs/AgentPiiConfig"
          },
          {
            "type": "null"
          }
        ],
        "description": "Per-session redaction settings. Absent: the runtime's environment settings apply (off by default); present: they replace them entirely."
      },
      "run_policy": {
        "anyOf": [
          {
            "$ref": "#/$defs/AgentRunPolicy"
          },
          {
            "type": "null"
          }
        ]
      },
      "tools": {
        "items": {
          "$ref": "#/$defs/BridgeToolDescriptor"
        },
        "type": "array"
      }
    },
    "required": [
      "context_window",
      "tools"
    ],
    "title": "AgentChatParams",
    "type": "object"
  },
  "ContextAssemblyParams": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "The runtime assembles the personal-memory context layer itself (context tools and frames) from the configured memory store.",
    "properties": {
      "allow_memory_control": {
        "default": false,
        "description": "Exposes the context-management tool (correct or forget, confirmed by the host).",
        "type": "boolean"
      },
      "current_project_keys": {
        "default": [],
        "description": "Trusted project associations of the host's workspace.",
        "items": {
          "type": "string"
        },
        "type": "array"
      },
      "enterprise_knowledge": {
        "description": "Organisation sources fetched through the run host.",
        "type": [
          "boolean",
          "null"
        ]
      },
      "has_derived_history": {
        "type": [
          "boolean",
          "null"
        ]
      },
      "has_untracked_history": {
        "type": [
          "boolean",
          "null"
        ]
      },
      "legacy_scope_bindings": {
        "description": "Earlier derived bindings whose stored lineage is reset, not trusted.",
        "items": {
          "type": "string"
        },
        "type": "array"
      },
      "local_memory": {
        "description": "Read the configured local memory without enabling signed-in sync or learning.",
        "type": [
          "boolean",
          "null"
        ]
      },
      "scope_binding": {
        "description": "Opaque account-layer binding of the frame (not the memory scope).",
        "type": "string"
      },
      "session_id": {
        "type": "string"
      }
    },
    "required": [
      "scope_binding",
      "session_id"
    ],
    "title": "ContextAssemblyParams",
    "type": "object"
  },
  "ContextFrame": {
    "$defs": {
      "ContextBlock": {
        "additionalProperties": false,
        "description": "One block of host-owned context.",
        "properties": {
          "content": {
            "type": "string"
          },
          "evidence": {
            "default": [],
            "items": {
              "$ref": "#/$defs/ContextEvidence"
            },
            "type": "array"
          },
          "id": {
            "type": "string"
          },
          "kind": {
            "$ref": "#/$defs/ContextBlockKind"
          }
        },
        "required": [
          "id",
          "kind",
          "content"
        ],
        "type": "object"
      },
      "ContextBlockKind": {
        "description": "The role of a context block in the frame.",
        "enum": [
          "catalog",
          "routing",
          "evidence"
        ],
        "type": "string"
      },
      "ContextCitationMetadata": {
        "description": "How a reference is cited, by the kind of its source.",
        "oneOf": [
          {
            "properties": {
              "type": {
                "const": "personal_memory",
                "type": "string"
              }
            },
            "required": [
              "type"
            ],
            "type": "object"
          },
          {
            "properties": {
              "page": {
                "format": "uint32",
                "minimum": 0,
                "type": [
                  "integer",
                  "null"
                ]
              },
              "source_system": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "space_id": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "stable_view_url": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "type": {
                "const": "knowledge_document",
                "type": "string"
              }
            },
            "required": [
              "type"
            ],
            "type": "object"
          },
          {
            "properties": {
              "page_id": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "space_id": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "stable_view_url": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "type": {
                "const": "compiled_wiki",
                "type": "string"
              }
            },
            "required": [
              "type"
            ],
            "type": "object"
          }
        ]
      },
      "ContextDependency": {
        "additionalProperties": false,
        "description": "An object that a reference or resource was derived from.",
        "properties": {
          "object_id": {
            "type": "string"
          },
          "source_kind": {
            "$ref": "#/$defs/ContextSourceKind"
          },
          "version": {
            "description": "Opaque version token of the providing source; tokens of different sources are not ordered.",
            "type": [
              "string",
              "null"
            ]
          }
        },
        "required": [
          "source_kind",
          "object_id"
        ],
        "type": "object"
      },
      "ContextEvidence": {
        "additionalProperties": false,
        "description": "One piece of evidence behind a context block.",
        "properties": {
          "citation": {
            "anyOf": [
              {
                "$ref": "#/$defs/ContextCitationMetadata"
              },
              {
                "type": "null"
              }
            ]
          },
          "derived_from": {
            "default": [],
            "items": {
              "$ref": "#/$defs/ContextDependency"
            },
            "type": "array"
          },
          "freshness": {
            "$ref": "#/$defs/ContextFreshness"
          },
          "model_reference": {
            "description": "Stable handle shown to the model across runs. It grants nothing: the host resolves the current reference before any read or governance action.",
            "type": [
              "string",
              "null"
            ]
          },
          "object_id": {
            "type": "string"
          },
          "reference": {
            "description": "Run-local handle issued by the host; never a credential.",
            "type": "string"
          },
          "source_kind": {
            "$ref": "#/$defs/ContextSourceKind"
          },
          "title": {
            "description": "Display title verified by the host, never rebuilt from the evidence text.",
            "type": [
              "string",
              "null"
            ]
          },
          "use_policy": {
            "$ref": "#/$defs/ContextUsePolicy"
          },
          "version": {
            "description": "Opaque version token of the providing source; compared for equality only.",
            "type": [
              "string",
              "null"
            ]
          }
        },
        "required": [
          "reference",
          "source_kind",
          "object_id",
          "freshness",
          "use_policy"
        ],
        "type": "object"
      },
      "ContextFreshness": {
        "description": "How current the source of a reference is.",
        "enum": [
          "current",
          "stale",
          "unknown"
        ],
        "type": "string"
      },
      "ContextSourceKind": {
        "description": "The kind of source that a context reference comes from.",
        "enum": [
          "personal_memory",
          "knowledge_document",
          "compiled_wiki",
          "conversation",
          "tool_evidence",
          "file_document"
        ],
        "type": "string"
      },
      "ContextUsePolicy": {
        "description": "Whether a reference may support an answer or only guide navigation.",
        "enum": [
          "evidence",
          "navigation_only"
        ],
        "type": "string"
      }
    },
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Host-owned evidence, validated and refreshed by the runtime before model requests.",
    "properties": {
      "blocks": {
        "items": {
          "$ref": "#/$defs/ContextBlock"
        },
        "type": "array"
      },
      "expires_at_ms": {
        "description": "A deadline for admitting requests, not a promise of lasting access.",
        "format": "uint64",
        "minimum": 0,
        "type": "integer"
      },
      "redact_history": {
        "default": false,
        "description": "Withhold generated history and summaries whose supporting evidence was invalidated.",
        "type": "boolean"
      },
      "revision": {
        "type": "string"
      },
      "run_id": {
        "type": "string"
      },
      "schema_version": {
        "format": "uint32",
        "minimum": 0,
        "type": "integer"
      },
      "scope_binding": {
        "description": "Opaque binding resolved by the trusted account layer, never taken from model parameters.",
        "type": "string"
      }
    },
    "required": [
      "schema_version",
      "scope_binding",
      "run_id",
      "revision",
      "expires_at_ms",
      "blocks"
    ],
    "title": "ContextFrame",
    "type": "object"
  },
  "ContextPrepareRequest": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Asks the host to refresh a context frame before a model request.",
    "properties": {
      "previous_revision": {
        "type": "string"
      },
      "run_id": {
        "type": "string"
      },
      "schema_version": {
        "format": "uint32",
        "minimum": 0,
        "type": "integer"
      },
      "scope_binding": {
        "type": "string"
      }
    },
    "required": [
      "schema_version",
      "scope_binding",
      "run_id",
      "previous_revision"
    ],
    "title": "ContextPrepareRequest",
    "type": "object"
  },
  "ContextRequestReceipt": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Which context references one model request used.",
    "properties": {
      "frame_revision": {
        "type": "string"
      },
      "input_chars": {
        "format": "uint",
        "minimum": 0,
        "type": "integer"
      },
      "references": {
        "items": {
          "type": "string"
        },
        "type": "array"
      },
      "run_id": {
        "type": "string"
      }
    },
    "required": [
      "run_id",
      "frame_revision",
      "references",
      "input_chars"
    ],
    "title": "ContextRequestReceipt",
    "type": "object"
  },
  "ContextResource": {
    "$defs": {
      "ContextDependency": {
        "additionalProperties": false,
        "description": "An object that a reference or resource was derived from.",
        "properties": {
          "object_id": {
            "type": "string"
          },
          "source_kind": {
            "$ref": "#/$defs/ContextSourceKind"
          },
          "version": {
            "description": "Opaque version token of the providing source; tokens of different sources are not ordered.",
            "type": [
              "string",
              "null"
            ]
          }
        },
        "required": [
          "source_kind",
          "object_id"
        ],
        "type": "object"
      },
      "ContextFreshness": {
        "description": "How current the source of a reference is.",
        "enum": [
          "current",
          "stale",
          "unknown"
        ],
        "type": "string"
      },
      "ContextResourceCapability": {
        "description": "What a client may do with a context resource.",
        "enum": [
          "read",
          "govern_update",
          "govern_forget"
        ],
        "type": "string"
      },
      "ContextSourceKind": {
        "description": "The kind of source that a context reference comes from.",
        "enum": [
          "personal_memory",
          "knowledge_document",
          "compiled_wiki",
          "conversation",
          "tool_evidence",
          "file_document"
        ],
        "type": "string"
      }
    },
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "A source-neutral resource descriptor. A transport may map it to an MCP resource address; that address is not part of the context contract.",
    "properties": {
      "capabilities": {
        "default": [],
        "items": {
          "$ref": "#/$defs/ContextResourceCapability"
        },
        "type": "array"
      },
      "derived_from": {
        "default": [],
        "items": {
          "$ref": "#/$defs/ContextDependency"
        },
        "type": "array"
      },
      "freshness": {
        "$ref": "#/$defs/ContextFreshness"
      },
      "object_id": {
        "type": "string"
      },
      "source_kind": {
        "$ref": "#/$defs/ContextSourceKind"
      },
      "title": {
        "type": "string"
      },
      "version": {
        "description": "Opaque token of the providing source; compared for equality only.",
        "type": [
          "string",
          "null"
        ]
      }
    },
    "required": [
      "source_kind",
      "object_id",
      "title",
      "freshness"
    ],
    "title": "ContextResource",
    "type": "object"
  }
})json";
// clang-format on

}  // namespace molvek::protocolinfo
