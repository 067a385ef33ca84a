/*
 * Holds one constant JSON text and hands out a view of it; HandleSyncSchema returns that text as
 * its result. The top level is a plain object that maps record names to schemas, not a schema
 * itself. Each entry stands alone, with its own $schema and, where it refers to other records, its
 * own $defs. A shared record is therefore repeated in every entry that uses it, and a change to
 * one has to be made in all its copies.
 */
#include "internal/memory/sync_records.h"

namespace molvek::memory {

// JSON Schema (draft 2020-12) of the records that cross the sync boundary; clients read it,
// nothing here validates against it.
std::string_view syncSchemaJSON() {
  // References such as #/$defs/MemorySyncObject count from the schema root, so a client must take
  // out one entry and use it as the root; the outer object has no $defs. Nullable properties are
  // left out of required, so an absent key and null are both valid. In the oneOf entries a
  // constant picks the branch: busy with retry_after_ms 60000 fits, 60001 fits neither. Some rules
  // stand only in descriptions, as JSON Schema cannot compare two properties: a lease with ttl_ms
  // 30000 and renew_after_ms 40000 passes, though renewal must come first. MemorySyncControl
  // includes clear, MemorySyncGovernanceControl does not, so they are not interchangeable.
  static constexpr std::string_view kSchema = R"json({
  "MemorySyncAcquireResult": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncAcquireResult",
    "oneOf": [
      {
        "type": "object",
        "properties": {
          "outcome": {
            "const": "acquired"
          },
          "lease": {
            "$ref": "#/$defs/MemorySyncLease"
          },
          "snapshot": {
            "$ref": "#/$defs/MemorySyncSnapshot"
          }
        },
        "required": [
          "outcome",
          "lease",
          "snapshot"
        ]
      },
      {
        "type": "object",
        "properties": {
          "outcome": {
            "const": "busy"
          },
          "retry_after_ms": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0,
            "maximum": 60000
          }
        },
        "required": [
          "outcome",
          "retry_after_ms"
        ]
      }
    ],
    "description": "Answer to a lease request.",
    "$defs": {
      "MemorySyncControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget",
          "clear"
        ]
      },
      "MemorySyncLease": {
        "type": "object",
        "description": "An exclusive write lease granted by the peer.",
        "properties": {
          "token": {
            "type": "string",
            "minLength": 1,
            "description": "Lease token, 1 to 512 bytes."
          },
          "ttl_ms": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0,
            "exclusiveMinimum": 0
          },
          "renew_after_ms": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0,
            "exclusiveMinimum": 0,
            "description": "Milliseconds after the grant at which the lease is renewed; below ttl_ms."
          }
        },
        "required": [
          "token",
          "ttl_ms",
          "renew_after_ms"
        ],
        "additionalProperties": false
      },
      "MemorySyncObject": {
        "type": "object",
        "properties": {
          "object_id": {
            "type": "string",
            "minLength": 1,
            "description": "Object id, 1 to 1024 bytes, unique within a list."
          },
          "content": {
            "type": "string",
            "description": "Object content; never contains a NUL character."
          }
        },
        "required": [
          "object_id",
          "content"
        ],
        "additionalProperties": false
      },
      "MemorySyncSnapshot": {
        "type": "object",
        "description": "The authoritative copy held by the sync peer.",
        "properties": {
          "schema_version": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "const": 1
          },
          "generation": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0,
            "description": "Generation counter of the peer; pending operations are built against it."
          },
          "initialized": {
            "type": "boolean",
            "description": "Whether the peer has ever been written."
          },
          "objects": {
            "type": "array",
            "items": {
              "$ref": "#/$defs/MemorySyncObject"
            },
            "maxItems": 32
          },
          "control": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncControl"
              },
              {
                "type": "null"
              }
            ]
          },
          "control_id": {
            "anyOf": [
              {
                "type": "string",
                "description": "UUID of the governed operation recorded on the peer."
              },
              {
                "type": "null"
              }
            ]
          }
        },
        "required": [
          "schema_version",
          "generation",
          "initialized",
          "objects"
        ],
        "additionalProperties": false
      }
    }
  },
  "MemorySyncCommitResult": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncCommitResult",
    "type": "object",
    "description": "The peer's answer to a commit; committed and already_committed carry a receipt.",
    "properties": {
      "outcome": {
        "$ref": "#/$defs/MemorySyncCommitOutcome"
      },
      "snapshot": {
        "$ref": "#/$defs/MemorySyncSnapshot"
      },
      "receipt": {
        "anyOf": [
          {
            "$ref": "#/$defs/MemorySyncCommitReceipt"
          },
          {
            "type": "null"
          }
        ]
      }
    },
    "required": [
      "outcome",
      "snapshot"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemorySyncCommitOutcome": {
        "type": "string",
        "enum": [
          "committed",
          "already_committed",
          "lease_lost",
          "fenced"
        ]
      },
      "MemorySyncCommitReceipt": {
        "type": "object",
        "description": "The peer's proof of a commit.",
        "properties": {
          "op_id": {
            "type": "string"
          },
          "generation": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0
          }
        },
        "required": [
          "op_id",
          "generation"
        ],
        "additionalProperties": false
      },
      "MemorySyncControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget",
          "clear"
        ]
      },
      "MemorySyncObject": {
        "type": "object",
        "properties": {
          "object_id": {
            "type": "string",
            "minLength": 1,
            "description": "Object id, 1 to 1024 bytes, unique within a list."
          },
          "content": {
            "type": "string",
            "description": "Object content; never contains a NUL character."
          }
        },
        "required": [
          "object_id",
          "content"
        ],
        "additionalProperties": false
      },
      "MemorySyncSnapshot": {
        "type": "object",
        "description": "The authoritative copy held by the sync peer.",
        "properties": {
          "schema_version": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "const": 1
          },
          "generation": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0,
            "description": "Generation counter of the peer; pending operations are built against it."
          },
          "initialized": {
            "type": "boolean",
            "description": "Whether the peer has ever been written."
          },
          "objects": {
            "type": "array",
            "items": {
              "$ref": "#/$defs/MemorySyncObject"
            },
            "maxItems": 32
          },
          "control": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncControl"
              },
              {
                "type": "null"
              }
            ]
          },
          "control_id": {
            "anyOf": [
              {
                "type": "string",
                "description": "UUID of the governed operation recorded on the peer."
              },
              {
                "type": "null"
              }
            ]
          }
        },
        "required": [
          "schema_version",
          "generation",
          "initialized",
          "objects"
        ],
        "additionalProperties": false
      }
    }
  },
  "MemorySyncCommitTransportResponse": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncCommitTransportResponse",
    "oneOf": [
      {
        "type": "object",
        "properties": {
          "transport": {
            "const": "result"
          },
          "result": {
            "$ref": "#/$defs/MemorySyncCommitResult"
          }
        },
        "required": [
          "transport",
          "result"
        ]
      },
      {
        "type": "object",
        "properties": {
          "transport": {
            "const": "error"
          },
          "code": {
            "type": "string",
            "description": "Error code."
          },
          "dispatched": {
            "type": "boolean",
            "description": "Whether the commit may have reached the authoritative store."
          }
        },
        "required": [
          "transport",
          "code",
          "dispatched"
        ]
      }
    ],
    "description": "The envelope in which the host answers a commit.",
    "$defs": {
      "MemorySyncCommitOutcome": {
        "type": "string",
        "enum": [
          "committed",
          "already_committed",
          "lease_lost",
          "fenced"
        ]
      },
      "MemorySyncCommitReceipt": {
        "type": "object",
        "description": "The peer's proof of a commit.",
        "properties": {
          "op_id": {
            "type": "string"
          },
          "generation": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0
          }
        },
        "required": [
          "op_id",
          "generation"
        ],
        "additionalProperties": false
      },
      "MemorySyncCommitResult": {
        "type": "object",
        "description": "The peer's answer to a commit; committed and already_committed carry a receipt.",
        "properties": {
          "outcome": {
            "$ref": "#/$defs/MemorySyncCommitOutcome"
          },
          "snapshot": {
            "$ref": "#/$defs/MemorySyncSnapshot"
          },
          "receipt": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncCommitReceipt"
              },
              {
                "type": "null"
              }
            ]
          }
        },
        "required": [
          "outcome",
          "snapshot"
        ],
        "additionalProperties": false
      },
      "MemorySyncControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget",
          "clear"
        ]
      },
      "MemorySyncObject": {
        "type": "object",
        "properties": {
          "object_id": {
            "type": "string",
            "minLength": 1,
            "description": "Object id, 1 to 1024 bytes, unique within a list."
          },
          "content": {
            "type": "string",
            "description": "Object content; never contains a NUL character."
          }
        },
        "required": [
          "object_id",
          "content"
        ],
        "additionalProperties": false
      },
      "MemorySyncSnapshot": {
        "type": "object",
        "description": "The authoritative copy held by the sync peer.",
        "properties": {
          "schema_version": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "const": 1
          },
          "generation": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0,
            "description": "Generation counter of the peer; pending operations are built against it."
          },
          "initialized": {
            "type": "boolean",
            "description": "Whether the peer has ever been written."
          },
          "objects": {
            "type": "array",
            "items": {
              "$ref": "#/$defs/MemorySyncObject"
            },
            "maxItems": 32
          },
          "control": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncControl"
              },
              {
                "type": "null"
              }
            ]
          },
          "control_id": {
            "anyOf": [
              {
                "type": "string",
                "description": "UUID of the governed operation recorded on the peer."
              },
              {
                "type": "null"
              }
            ]
          }
        },
        "required": [
          "schema_version",
          "generation",
          "initialized",
          "objects"
        ],
        "additionalProperties": false
      }
    }
  },
  "MemorySyncDurableState": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncDurableState",
    "type": "object",
    "description": "The synchronisation part of the local durable state.",
    "properties": {
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "const": 1
      },
      "pending": {
        "anyOf": [
          {
            "$ref": "#/$defs/MemorySyncPendingOperation"
          },
          {
            "type": "null"
          }
        ]
      },
      "last_error": {
        "anyOf": [
          {
            "type": "string",
            "description": "Code of the last failed synchronisation."
          },
          {
            "type": "null"
          }
        ]
      },
      "retry_required": {
        "anyOf": [
          {
            "$ref": "#/$defs/MemorySyncRetryRequired"
          },
          {
            "type": "null"
          }
        ]
      }
    },
    "required": [
      "schema_version"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemorySyncGovernanceControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget"
        ]
      },
      "MemorySyncObject": {
        "type": "object",
        "properties": {
          "object_id": {
            "type": "string",
            "minLength": 1,
            "description": "Object id, 1 to 1024 bytes, unique within a list."
          },
          "content": {
            "type": "string",
            "description": "Object content; never contains a NUL character."
          }
        },
        "required": [
          "object_id",
          "content"
        ],
        "additionalProperties": false
      },
      "MemorySyncPendingOperation": {
        "type": "object",
        "description": "A decided write that the peer has not yet confirmed.",
        "properties": {
          "op_id": {
            "type": "string",
            "description": "UUID of the operation."
          },
          "lease_token": {
            "type": "string",
            "minLength": 1
          },
          "generation": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0,
            "description": "Snapshot generation the operation was built against."
          },
          "kind": {
            "$ref": "#/$defs/MemorySyncWriteKind"
          },
          "objects": {
            "type": "array",
            "items": {
              "$ref": "#/$defs/MemorySyncObject"
            },
            "maxItems": 32
          },
          "control": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncGovernanceControl"
              },
              {
                "type": "null"
              }
            ]
          }
        },
        "required": [
          "op_id",
          "lease_token",
          "generation",
          "kind",
          "objects"
        ],
        "additionalProperties": false
      },
      "MemorySyncRetryRequired": {
        "type": "object",
        "description": "An operation that was decided but not committed.",
        "properties": {
          "op_id": {
            "type": "string"
          },
          "kind": {
            "$ref": "#/$defs/MemorySyncWriteKind"
          }
        },
        "required": [
          "op_id",
          "kind"
        ],
        "additionalProperties": false
      },
      "MemorySyncWriteKind": {
        "type": "string",
        "enum": [
          "replace",
          "reset",
          "governance"
        ]
      }
    }
  },
  "MemorySyncLease": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncLease",
    "type": "object",
    "description": "An exclusive write lease granted by the peer.",
    "properties": {
      "token": {
        "type": "string",
        "minLength": 1,
        "description": "Lease token, 1 to 512 bytes."
      },
      "ttl_ms": {
        "type": "integer",
        "format": "uint64",
        "minimum": 0,
        "exclusiveMinimum": 0
      },
      "renew_after_ms": {
        "type": "integer",
        "format": "uint64",
        "minimum": 0,
        "exclusiveMinimum": 0,
        "description": "Milliseconds after the grant at which the lease is renewed; below ttl_ms."
      }
    },
    "required": [
      "token",
      "ttl_ms",
      "renew_after_ms"
    ],
    "additionalProperties": false
  },
  "MemorySyncLocalState": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncLocalState",
    "type": "object",
    "description": "What the local store holds for a scope.",
    "properties": {
      "local_revision": {
        "type": "string",
        "minLength": 1,
        "description": "Host-owned compare-and-set token of the complete local durable document."
      },
      "source_revision": {
        "type": "string",
        "minLength": 1,
        "description": "Host-owned revision of only the authoritative personal-memory source."
      },
      "objects": {
        "type": "array",
        "items": {
          "$ref": "#/$defs/MemorySyncObject"
        },
        "maxItems": 32
      },
      "governance": {
        "anyOf": [
          {
            "$ref": "#/$defs/MemorySyncGovernanceMarker"
          },
          {
            "type": "null"
          }
        ]
      },
      "sync": {
        "$ref": "#/$defs/MemorySyncDurableState"
      }
    },
    "required": [
      "local_revision",
      "source_revision",
      "objects",
      "sync"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemorySyncControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget",
          "clear"
        ]
      },
      "MemorySyncDurableState": {
        "type": "object",
        "description": "The synchronisation part of the local durable state.",
        "properties": {
          "schema_version": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "const": 1
          },
          "pending": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncPendingOperation"
              },
              {
                "type": "null"
              }
            ]
          },
          "last_error": {
            "anyOf": [
              {
                "type": "string",
                "description": "Code of the last failed synchronisation."
              },
              {
                "type": "null"
              }
            ]
          },
          "retry_required": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncRetryRequired"
              },
              {
                "type": "null"
              }
            ]
          }
        },
        "required": [
          "schema_version"
        ],
        "additionalProperties": false
      },
      "MemorySyncGovernanceControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget"
        ]
      },
      "MemorySyncGovernanceMarker": {
        "type": "object",
        "description": "The governed operation that the local copy reflects.",
        "properties": {
          "control": {
            "$ref": "#/$defs/MemorySyncControl"
          },
          "control_id": {
            "type": "string",
            "description": "UUID of the governance epoch."
          },
          "cleanup_pending": {
            "type": "boolean",
            "description": "The local clean-up the operation requires has not yet run."
          }
        },
        "required": [
          "control",
          "control_id",
          "cleanup_pending"
        ],
        "additionalProperties": false
      },
      "MemorySyncObject": {
        "type": "object",
        "properties": {
          "object_id": {
            "type": "string",
            "minLength": 1,
            "description": "Object id, 1 to 1024 bytes, unique within a list."
          },
          "content": {
            "type": "string",
            "description": "Object content; never contains a NUL character."
          }
        },
        "required": [
          "object_id",
          "content"
        ],
        "additionalProperties": false
      },
      "MemorySyncPendingOperation": {
        "type": "object",
        "description": "A decided write that the peer has not yet confirmed.",
        "properties": {
          "op_id": {
            "type": "string",
            "description": "UUID of the operation."
          },
          "lease_token": {
            "type": "string",
            "minLength": 1
          },
          "generation": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0,
            "description": "Snapshot generation the operation was built against."
          },
          "kind": {
            "$ref": "#/$defs/MemorySyncWriteKind"
          },
          "objects": {
            "type": "array",
            "items": {
              "$ref": "#/$defs/MemorySyncObject"
            },
            "maxItems": 32
          },
          "control": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncGovernanceControl"
              },
              {
                "type": "null"
              }
            ]
          }
        },
        "required": [
          "op_id",
          "lease_token",
          "generation",
          "kind",
          "objects"
        ],
        "additionalProperties": false
      },
      "MemorySyncRetryRequired": {
        "type": "object",
        "description": "An operation that was decided but not committed.",
        "properties": {
          "op_id": {
            "type": "string"
          },
          "kind": {
            "$ref": "#/$defs/MemorySyncWriteKind"
          }
        },
        "required": [
          "op_id",
          "kind"
        ],
        "additionalProperties": false
      },
      "MemorySyncWriteKind": {
        "type": "string",
        "enum": [
          "replace",
          "reset",
          "governance"
        ]
      }
    }
  },
  "MemorySyncLocalUpdate": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncLocalUpdate",
    "type": "object",
    "description": "New content for the local store, which computes the revisions itself.",
    "properties": {
      "objects": {
        "type": "array",
        "items": {
          "$ref": "#/$defs/MemorySyncObject"
        },
        "maxItems": 32
      },
      "governance": {
        "anyOf": [
          {
            "$ref": "#/$defs/MemorySyncGovernanceMarker"
          },
          {
            "type": "null"
          }
        ]
      },
      "sync": {
        "$ref": "#/$defs/MemorySyncDurableState"
      }
    },
    "required": [
      "objects",
      "sync"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemorySyncControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget",
          "clear"
        ]
      },
      "MemorySyncDurableState": {
        "type": "object",
        "description": "The synchronisation part of the local durable state.",
        "properties": {
          "schema_version": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "const": 1
          },
          "pending": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncPendingOperation"
              },
              {
                "type": "null"
              }
            ]
          },
          "last_error": {
            "anyOf": [
              {
                "type": "string",
                "description": "Code of the last failed synchronisation."
              },
              {
                "type": "null"
              }
            ]
          },
          "retry_required": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncRetryRequired"
              },
              {
                "type": "null"
              }
            ]
          }
        },
        "required": [
          "schema_version"
        ],
        "additionalProperties": false
      },
      "MemorySyncGovernanceControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget"
        ]
      },
      "MemorySyncGovernanceMarker": {
        "type": "object",
        "description": "The governed operation that the local copy reflects.",
        "properties": {
          "control": {
            "$ref": "#/$defs/MemorySyncControl"
          },
          "control_id": {
            "type": "string",
            "description": "UUID of the governance epoch."
          },
          "cleanup_pending": {
            "type": "boolean",
            "description": "The local clean-up the operation requires has not yet run."
          }
        },
        "required": [
          "control",
          "control_id",
          "cleanup_pending"
        ],
        "additionalProperties": false
      },
      "MemorySyncObject": {
        "type": "object",
        "properties": {
          "object_id": {
            "type": "string",
            "minLength": 1,
            "description": "Object id, 1 to 1024 bytes, unique within a list."
          },
          "content": {
            "type": "string",
            "description": "Object content; never contains a NUL character."
          }
        },
        "required": [
          "object_id",
          "content"
        ],
        "additionalProperties": false
      },
      "MemorySyncPendingOperation": {
        "type": "object",
        "description": "A decided write that the peer has not yet confirmed.",
        "properties": {
          "op_id": {
            "type": "string",
            "description": "UUID of the operation."
          },
          "lease_token": {
            "type": "string",
            "minLength": 1
          },
          "generation": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0,
            "description": "Snapshot generation the operation was built against."
          },
          "kind": {
            "$ref": "#/$defs/MemorySyncWriteKind"
          },
          "objects": {
            "type": "array",
            "items": {
              "$ref": "#/$defs/MemorySyncObject"
            },
            "maxItems": 32
          },
          "control": {
            "anyOf": [
              {
                "$ref": "#/$defs/MemorySyncGovernanceControl"
              },
              {
                "type": "null"
              }
            ]
          }
        },
        "required": [
          "op_id",
          "lease_token",
          "generation",
          "kind",
          "objects"
        ],
        "additionalProperties": false
      },
      "MemorySyncRetryRequired": {
        "type": "object",
        "description": "An operation that was decided but not committed.",
        "properties": {
          "op_id": {
            "type": "string"
          },
          "kind": {
            "$ref": "#/$defs/MemorySyncWriteKind"
          }
        },
        "required": [
          "op_id",
          "kind"
        ],
        "additionalProperties": false
      },
      "MemorySyncWriteKind": {
        "type": "string",
        "enum": [
          "replace",
          "reset",
          "governance"
        ]
      }
    }
  },
  "MemorySyncPendingOperation": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncPendingOperation",
    "type": "object",
    "description": "A decided write that the peer has not yet confirmed.",
    "properties": {
      "op_id": {
        "type": "string",
        "description": "UUID of the operation."
      },
      "lease_token": {
        "type": "string",
        "minLength": 1
      },
      "generation": {
        "type": "integer",
        "format": "uint64",
        "minimum": 0,
        "description": "Snapshot generation the operation was built against."
      },
      "kind": {
        "$ref": "#/$defs/MemorySyncWriteKind"
      },
      "objects": {
        "type": "array",
        "items": {
          "$ref": "#/$defs/MemorySyncObject"
        },
        "maxItems": 32
      },
      "control": {
        "anyOf": [
          {
            "$ref": "#/$defs/MemorySyncGovernanceControl"
          },
          {
            "type": "null"
          }
        ]
      }
    },
    "required": [
      "op_id",
      "lease_token",
      "generation",
      "kind",
      "objects"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemorySyncGovernanceControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget"
        ]
      },
      "MemorySyncObject": {
        "type": "object",
        "properties": {
          "object_id": {
            "type": "string",
            "minLength": 1,
            "description": "Object id, 1 to 1024 bytes, unique within a list."
          },
          "content": {
            "type": "string",
            "description": "Object content; never contains a NUL character."
          }
        },
        "required": [
          "object_id",
          "content"
        ],
        "additionalProperties": false
      },
      "MemorySyncWriteKind": {
        "type": "string",
        "enum": [
          "replace",
          "reset",
          "governance"
        ]
      }
    }
  },
  "MemorySyncSnapshot": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncSnapshot",
    "type": "object",
    "description": "The authoritative copy held by the sync peer.",
    "properties": {
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "const": 1
      },
      "generation": {
        "type": "integer",
        "format": "uint64",
        "minimum": 0,
        "description": "Generation counter of the peer; pending operations are built against it."
      },
      "initialized": {
        "type": "boolean",
        "description": "Whether the peer has ever been written."
      },
      "objects": {
        "type": "array",
        "items": {
          "$ref": "#/$defs/MemorySyncObject"
        },
        "maxItems": 32
      },
      "control": {
        "anyOf": [
          {
            "$ref": "#/$defs/MemorySyncControl"
          },
          {
            "type": "null"
          }
        ]
      },
      "control_id": {
        "anyOf": [
          {
            "type": "string",
            "description": "UUID of the governed operation recorded on the peer."
          },
          {
            "type": "null"
          }
        ]
      }
    },
    "required": [
      "schema_version",
      "generation",
      "initialized",
      "objects"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemorySyncControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget",
          "clear"
        ]
      },
      "MemorySyncObject": {
        "type": "object",
        "properties": {
          "object_id": {
            "type": "string",
            "minLength": 1,
            "description": "Object id, 1 to 1024 bytes, unique within a list."
          },
          "content": {
            "type": "string",
            "description": "Object content; never contains a NUL character."
          }
        },
        "required": [
          "object_id",
          "content"
        ],
        "additionalProperties": false
      }
    }
  },
  "MemorySyncStatus": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncStatus",
    "type": "object",
    "description": "The status reported by synchronisation.",
    "properties": {
      "state": {
        "$ref": "#/$defs/MemorySyncStatusKind"
      },
      "pending": {
        "type": "integer",
        "format": "uint",
        "minimum": 0,
        "maximum": 1,
        "description": "1 when a pending operation exists, else 0."
      },
      "local_revision": {
        "type": "string"
      },
      "error": {
        "anyOf": [
          {
            "type": "string",
            "description": "Error code."
          },
          {
            "type": "null"
          }
        ]
      }
    },
    "required": [
      "state",
      "pending",
      "local_revision"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemorySyncStatusKind": {
        "type": "string",
        "enum": [
          "synced",
          "pending",
          "waiting",
          "paused",
          "unavailable",
          "cleanup_pending",
          "retry_required"
        ]
      }
    }
  },
  "MemorySyncSynchronizeRequest": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncSynchronizeRequest",
    "type": "object",
    "description": "Runs one synchronisation of a scope.",
    "properties": {
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "const": 1
      },
      "scope_binding": {
        "type": "string",
        "minLength": 1,
        "maxLength": 256
      }
    },
    "required": [
      "schema_version",
      "scope_binding"
    ],
    "additionalProperties": false
  },
  "MemorySyncWritePlan": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncWritePlan",
    "type": "object",
    "description": "What a write wants to commit, built from the latest snapshot.",
    "properties": {
      "kind": {
        "$ref": "#/$defs/MemorySyncWriteKind"
      },
      "objects": {
        "type": "array",
        "items": {
          "$ref": "#/$defs/MemorySyncObject"
        },
        "maxItems": 32
      },
      "control": {
        "anyOf": [
          {
            "$ref": "#/$defs/MemorySyncGovernanceControl"
          },
          {
            "type": "null"
          }
        ]
      }
    },
    "required": [
      "kind",
      "objects"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemorySyncGovernanceControl": {
        "type": "string",
        "enum": [
          "correct",
          "forget"
        ]
      },
      "MemorySyncObject": {
        "type": "object",
        "properties": {
          "object_id": {
            "type": "string",
            "minLength": 1,
            "description": "Object id, 1 to 1024 bytes, unique within a list."
          },
          "content": {
            "type": "string",
            "description": "Object content; never contains a NUL character."
          }
        },
        "required": [
          "object_id",
          "content"
        ],
        "additionalProperties": false
      },
      "MemorySyncWriteKind": {
        "type": "string",
        "enum": [
          "replace",
          "reset",
          "governance"
        ]
      }
    }
  },
  "MemorySyncWriteRequest": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "MemorySyncWriteRequest",
    "type": "object",
    "description": "A synchronised write of a scope.",
    "properties": {
      "schema_version": {
        "type": "integer",
        "format": "uint32",
        "minimum": 0,
        "const": 1
      },
      "scope_binding": {
        "type": "string",
        "minLength": 1,
        "maxLength": 256
      },
      "allow_paused": {
        "type": "boolean",
        "default": false
      },
      "expected_source_revision": {
        "anyOf": [
          {
            "type": "string"
          },
          {
            "type": "null"
          }
        ]
      },
      "governance_ticket": {
        "anyOf": [
          {
            "$ref": "#/$defs/MemorySyncGovernanceTicket"
          },
          {
            "type": "null"
          }
        ]
      },
      "build_request": {
        "default": null,
        "description": "Opaque request handed to the build step."
      },
      "preserve_previous_version": {
        "type": "boolean",
        "default": false,
        "description": "Save the current document as previous-version.json before the local store changes its revision; ignored when the host keeps the store."
      }
    },
    "required": [
      "schema_version",
      "scope_binding"
    ],
    "additionalProperties": false,
    "$defs": {
      "MemorySyncGovernanceTicket": {
        "type": "object",
        "description": "The ticket of an open governed change.",
        "properties": {
          "schema_version": {
            "type": "integer",
            "format": "uint32",
            "minimum": 0,
            "const": 1
          },
          "scope_binding": {
            "type": "string",
            "minLength": 1,
            "maxLength": 256
          },
          "invalidation_generation": {
            "type": "integer",
            "format": "uint64",
            "minimum": 0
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
  }
})json";
  // The constant has static storage, so the view stays valid after the return and callers may keep
  // it without copying. The text is fixed at compile time and nothing here ties it to the C++
  // records: a member added to syncWriteRequest, a changed default or a new accepted version has
  // to be entered by hand. The version is one such pair: checkHeader accepts only 1, and the two
  // request schemas say the same with "const": 1. Edits must also keep the whole text valid JSON,
  // since it is put into the response as raw JSON and a stray comma would reach the client.
  return kSchema;
}

}  // namespace molvek::memory
