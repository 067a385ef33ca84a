/*
 * Serves one constant JSON text that maps each record name to a schema that stands on its own.
 * References have the form "#/$defs/..." and resolve inside the schema that holds them, so a
 * record that uses another carries its own copy. MemoryGovernanceChangeTicket therefore appears
 * both at the top level and inside MemoryGovernanceFinishChangeRequest, and
 * MemoryGovernanceOperation appears in both the plan and the plan request; an edit to one copy has
 * to be repeated in the other. Nothing links this text to the C++ records at compile time, so a
 * changed field has to be carried over by hand.
 */
#include "internal/memory/governance.h"

namespace molvek::memory {

// JSON Schema (draft 2020-12) of the governance requests and results. It describes the records
// for clients; the method handlers check requests themselves.
std::string_view governanceSchemaJSON() {
  // Keep definitions and their properties in name order, which the tests check.
  // "additionalProperties" is false throughout, so a field missing here makes a validator refuse
  // records that carry it. Optional members such as origin_run_id accept null and are left out of
  // "required", whereas a mutation's content is nullable but required, because null there means
  // removal. Some rules stand only in descriptions: line_start 0 meets "minimum": 0, yet
  // planOneChange refuses it. Inside the raw string, quotes and backslashes need no C++ escaping;
  // only the sequence that closes the literal must not occur in it.
  static constexpr std::string_view kSchema = R"json({
  "MemoryGovernanceBeginChangeRequest": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemoryGovernanceBeginChangeRequest",
    "description": "Parameters of memory.governance.begin_change.",
    "type": "object",
    "properties": {
      "authorization_generation": {
        "type": "integer",
        "format": "uint64",
        "minimum": 0,
        "description": "The scope's current authorization generation."
      },
      "origin_run_id": {
        "type": [
          "string",
          "null"
        ],
        "description": "The active run that is allowed to finish the approved change."
      },
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "description": "Always 1."
      },
      "scope_binding": {
        "type": "string"
      }
    },
    "required": [
      "schema_version",
      "scope_binding",
      "authorization_generation"
    ],
    "additionalProperties": false
  },
  "MemoryGovernanceChangeTicket": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemoryGovernanceChangeTicket",
    "description": "Ticket of an open governed change; finish_change closes it.",
    "type": "object",
    "properties": {
      "invalidation_generation": {
        "type": "integer",
        "format": "uint64",
        "minimum": 0,
        "description": "The authorization generation right after the begin."
      },
      "run_lane": {
        "type": "string",
        "description": "The lane that issued the ticket; left out when empty."
      },
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "description": "Always 1."
      },
      "scope_binding": {
        "type": "string",
        "description": "The scope the change is for."
      }
    },
    "required": [
      "schema_version",
      "scope_binding",
      "invalidation_generation"
    ],
    "additionalProperties": false
  },
  "MemoryGovernanceFinishChangeRequest": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemoryGovernanceFinishChangeRequest",
    "description": "Parameters of memory.governance.finish_change.",
    "type": "object",
    "properties": {
      "control_id": {
        "type": [
          "string",
          "null"
        ],
        "description": "The control id that finished the change, a UUID."
      },
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "description": "Always 1."
      },
      "ticket": {
        "$ref": "#/$defs/MemoryGovernanceChangeTicket"
      }
    },
    "required": [
      "schema_version",
      "ticket"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemoryGovernanceChangeTicket": {
        "description": "Ticket of an open governed change; finish_change closes it.",
        "type": "object",
        "properties": {
          "invalidation_generation": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0,
            "description": "The authorization generation right after the begin."
          },
          "run_lane": {
            "type": "string",
            "description": "The lane that issued the ticket; left out when empty."
          },
          "schema_version": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "description": "Always 1."
          },
          "scope_binding": {
            "type": "string",
            "description": "The scope the change is for."
          }
        },
        "required": [
          "schema_version",
          "scope_binding",
          "invalidation_generation"
        ],
        "additionalProperties": false
      }
    }
  },
  "MemoryGovernancePlan": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemoryGovernancePlan",
    "description": "Result of memory.governance.plan.",
    "type": "object",
    "properties": {
      "authorization_generation": {
        "type": "integer",
        "format": "uint64",
        "minimum": 0,
        "description": "The authorization generation captured for the initiating run or control action."
      },
      "mutations": {
        "type": "array",
        "items": {
          "$ref": "#/$defs/MemoryGovernanceMutation"
        },
        "description": "Touched objects in ascending id order."
      },
      "operation": {
        "$ref": "#/$defs/MemoryGovernanceOperation"
      },
      "preview": {
        "type": "array",
        "items": {
          "$ref": "#/$defs/MemoryGovernancePreviewChange"
        },
        "description": "Every change, by object id and from the bottom up."
      },
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "description": "Always 1."
      },
      "scope_binding": {
        "type": "string"
      },
      "source_revision": {
        "type": "string",
        "description": "The host's revision of the source snapshot, copied from the request."
      }
    },
    "required": [
      "schema_version",
      "scope_binding",
      "authorization_generation",
      "source_revision",
      "operation",
      "mutations",
      "preview"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemoryGovernanceMutation": {
        "description": "The new content of one touched object, guarded by its version.",
        "type": "object",
        "properties": {
          "content": {
            "type": [
              "string",
              "null"
            ],
            "description": "The object's new text; null removes the object from the source snapshot."
          },
          "expected_version": {
            "type": "string",
            "description": "The object's version in the request."
          },
          "object_id": {
            "type": "string",
            "description": "Opaque host value, compared for equality only; never read as a path."
          }
        },
        "required": [
          "object_id",
          "expected_version",
          "content"
        ],
        "additionalProperties": false
      },
      "MemoryGovernanceOperation": {
        "type": "string",
        "enum": [
          "correct",
          "forget",
          "clear"
        ],
        "description": "The governed change: correct replaces lines, forget removes them, clear removes every object."
      },
      "MemoryGovernancePreviewChange": {
        "description": "One change as the user reviews it.",
        "type": "object",
        "properties": {
          "after": {
            "type": "string",
            "description": "The text that replaces them."
          },
          "before": {
            "type": "string",
            "description": "The lines of the range before the change."
          },
          "line_end": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "description": "One-based, inclusive."
          },
          "line_start": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "description": "One-based, inclusive."
          },
          "object_id": {
            "type": "string",
            "description": "Opaque host value, compared for equality only; never read as a path."
          }
        },
        "required": [
          "object_id",
          "line_start",
          "line_end",
          "before",
          "after"
        ],
        "additionalProperties": false
      }
    }
  },
  "MemoryGovernancePlanRequest": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemoryGovernancePlanRequest",
    "description": "Parameters of memory.governance.plan.",
    "type": "object",
    "properties": {
      "authorization_generation": {
        "type": "integer",
        "format": "uint64",
        "minimum": 0,
        "description": "The authorization generation captured for the initiating run or control action."
      },
      "changes": {
        "type": "array",
        "items": {
          "$ref": "#/$defs/MemoryGovernanceChange"
        },
        "default": [],
        "description": "Up to 12 changes for correct and forget; none for clear."
      },
      "objects": {
        "type": "array",
        "items": {
          "$ref": "#/$defs/MemoryGovernanceObject"
        },
        "description": "The complete source snapshot of the scope."
      },
      "operation": {
        "$ref": "#/$defs/MemoryGovernanceOperation"
      },
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "description": "Always 1."
      },
      "scope_binding": {
        "type": "string"
      },
      "source_revision": {
        "type": "string",
        "description": "The host's revision of the complete source snapshot."
      }
    },
    "required": [
      "schema_version",
      "scope_binding",
      "authorization_generation",
      "source_revision",
      "operation",
      "objects"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemoryGovernanceChange": {
        "description": "One change of a correct or forget.",
        "type": "object",
        "properties": {
          "reference": {
            "$ref": "#/$defs/MemoryGovernanceReference"
          },
          "remove": {
            "type": [
              "string",
              "null"
            ],
            "description": "For forget only, optional: a substring that occurs exactly once in the range and is cut out of it; without it the whole range is forgotten. Forbidden for correct."
          },
          "replacement": {
            "type": [
              "string",
              "null"
            ],
            "description": "The new text of the range: required for correct, forbidden for forget."
          }
        },
        "required": [],
        "additionalProperties": false
      },
      "MemoryGovernanceObject": {
        "description": "One object of the source snapshot.",
        "type": "object",
        "properties": {
          "content": {
            "type": "string",
            "description": "The object's text."
          },
          "object_id": {
            "type": "string",
            "description": "Opaque host value, compared for equality only; never read as a path."
          },
          "version": {
            "type": "string",
            "description": "Opaque host value, compared for equality only; never read as a path."
          }
        },
        "required": [],
        "additionalProperties": false
      },
      "MemoryGovernanceOperation": {
        "type": "string",
        "enum": [
          "correct",
          "forget",
          "clear"
        ],
        "description": "The governed change: correct replaces lines, forget removes them, clear removes every object."
      },
      "MemoryGovernanceReference": {
        "description": "A line range of one object.",
        "type": "object",
        "properties": {
          "line_end": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "description": "Last line of the range, one-based, inclusive."
          },
          "line_start": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "description": "First line of the range, one-based, inclusive."
          },
          "object_id": {
            "type": "string",
            "description": "Opaque host value, compared for equality only; never read as a path."
          },
          "version": {
            "type": "string",
            "description": "Opaque host value, compared for equality only; never read as a path."
          }
        },
        "required": [],
        "additionalProperties": false
      }
    }
  },
  "MemoryGovernanceStatus": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemoryGovernanceStatus",
    "description": "Governance state of one scope.",
    "type": "object",
    "properties": {
      "active_runs": {
        "type": "integer",
        "format": "uint",
        "minimum": 0,
        "description": "The number of registered runs of the scope."
      },
      "authorization_generation": {
        "type": "integer",
        "format": "uint64",
        "minimum": 0,
        "description": "The scope's authorization generation."
      },
      "changing": {
        "type": "boolean",
        "description": "A governed change is open."
      },
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "description": "Always 1."
      },
      "scope_binding": {
        "type": "string"
      }
    },
    "required": [
      "schema_version",
      "scope_binding",
      "authorization_generation",
      "changing",
      "active_runs"
    ],
    "additionalProperties": false
  },
  "MemoryGovernanceStatusRequest": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemoryGovernanceStatusRequest",
    "description": "Parameters of memory.governance.status and memory.governance.invalidate.",
    "type": "object",
    "properties": {
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "description": "Always 1."
      },
      "scope_binding": {
        "type": "string"
      }
    },
    "required": [
      "schema_version",
      "scope_binding"
    ],
    "additionalProperties": false
  }
})json";
  // The view points at a string literal with static storage, so it stays valid for the life of the
  // program and callers have nothing to free. The text is returned as written, without being
  // parsed, so a misplaced comma in it still compiles and shows up only when something reads the
  // JSON, as the schema tests do.
  return kSchema;
}

}  // namespace molvek::memory
