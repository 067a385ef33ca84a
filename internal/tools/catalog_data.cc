// The embedded tool catalogue. testdata/golden/tool_catalog.json holds the same bytes; a
// change here must change it too (catalog_test compares them).
#include "internal/tools/catalog.h"

namespace molvek::tools {

// Gives Catalog the JSON array it parses on first use. Each object needs a name that is unique,
// since a repeated one would replace the earlier entry in the map without a message. The
// side_effect text matters beyond display: only "write" sets the spec's Write flag, so "execute",
// "read_only" and "unknown" leave it false. The prompt_snippet and prompt_guidelines keys may be
// left out, as in browser_back. Entries are kept in ascending order of name, and the keys within
// an object in alphabetical order; lookups do not depend on either.
std::string_view EmbeddedToolCatalog() {
  // A raw string literal, so backslashes reach the JSON parser as written: the \" in the
  // description of tool_search is a JSON escape and not a C++ one. The text ends at the first
  // )json" and must not contain that sequence itself. It is compared byte for byte with the golden
  // copy, so spaces, the encoding of the Chinese tags and the line break after the closing bracket
  // all count. A slip in the JSON, such as a trailing comma, still compiles and shows up only when
  // the catalogue is first parsed, where it ends the process.
  static constexpr std::string_view kDocument = R"json([
  {
    "deferred": true,
    "description": "Read-only metadata (title, URL) of the active tab in the user's last-focused Chrome window. Needs the Calvenor Browser Control Chrome extension.",
    "input_schema": {
      "properties": {},
      "type": "object"
    },
    "name": "browser_active_tab",
    "prompt_guidelines": [
      "Use browser_active_tab only to see which real Chrome tab the user is looking at.",
      "Adopt the tab with browser_adopt_active_tab before taking snapshots of it or controlling it."
    ],
    "side_effect": "read_only",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Adopt the user's active Chrome tab into the browser session and its tab group, and return a snapshot of it. Use only when the user asks. Needs the Calvenor Browser Control Chrome extension.",
    "input_schema": {
      "properties": {
        "include_snapshot": {
          "default": true,
          "description": "Return a snapshot of the adopted tab.",
          "type": "boolean"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        }
      },
      "type": "object"
    },
    "name": "browser_adopt_active_tab",
    "prompt_guidelines": [
      "When asked about the current tab, call browser_active_tab first.",
      "Adopt the tab only when the user asks you to inspect or operate on it.",
      "After adopting, use the other browser tools with the same session."
    ],
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Go back one step in the session's history.",
    "input_schema": {
      "properties": {
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        }
      },
      "type": "object"
    },
    "name": "browser_back",
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Click an element by CSS selector, XPath or @ref from the latest snapshot.",
    "input_schema": {
      "properties": {
        "new_tab": {
          "default": false,
          "description": "Open the link in a new tab.",
          "type": "boolean"
        },
        "selector": {
          "description": "CSS selector, XPath or @ref of the element.",
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        }
      },
      "required": [
        "selector"
      ],
      "type": "object"
    },
    "name": "browser_click",
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Close the browser session, or every session.",
    "input_schema": {
      "properties": {
        "all": {
          "default": false,
          "description": "Close all sessions.",
          "type": "boolean"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        }
      },
      "type": "object"
    },
    "name": "browser_close",
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Read or clear the page's console logs or page errors.",
    "input_schema": {
      "properties": {
        "clear": {
          "default": false,
          "description": "Clear after reading.",
          "type": "boolean"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        },
        "source": {
          "default": "console",
          "description": "What to read.",
          "enum": [
            "console",
            "errors"
          ],
          "type": "string"
        }
      },
      "type": "object"
    },
    "name": "browser_console",
    "side_effect": "read_only",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Check, accept or dismiss a pending JavaScript dialog.",
    "input_schema": {
      "properties": {
        "action": {
          "description": "What to do with the dialog.",
          "enum": [
            "status",
            "accept",
            "dismiss"
          ],
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        },
        "text": {
          "description": "Prompt input when accepting.",
          "type": "string"
        }
      },
      "required": [
        "action"
      ],
      "type": "object"
    },
    "name": "browser_dialog",
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Run JavaScript in the page and return the result.",
    "input_schema": {
      "properties": {
        "script": {
          "description": "The JavaScript to evaluate.",
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        }
      },
      "required": [
        "script"
      ],
      "type": "object"
    },
    "name": "browser_eval",
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Find an element by a semantic locator and act on it.",
    "input_schema": {
      "properties": {
        "action": {
          "default": "click",
          "description": "What to do with the element.",
          "enum": [
            "click",
            "fill",
            "type",
            "hover",
            "focus",
            "check",
            "uncheck"
          ],
          "type": "string"
        },
        "exact": {
          "default": false,
          "description": "Match the value exactly.",
          "type": "boolean"
        },
        "locator": {
          "description": "The kind of locator.",
          "enum": [
            "role",
            "text",
            "label",
            "placeholder",
            "alt",
            "title",
            "testid",
            "first",
            "last",
            "nth"
          ],
          "type": "string"
        },
        "name": {
          "description": "Accessible-name filter for the role locator.",
          "type": "string"
        },
        "selector": {
          "description": "CSS selector used with nth.",
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        },
        "text": {
          "description": "Text for fill and type.",
          "type": "string"
        },
        "value": {
          "description": "The locator's value; the zero-based index for nth.",
          "type": "string"
        }
      },
      "required": [
        "locator",
        "value"
      ],
      "type": "object"
    },
    "name": "browser_find",
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Read information about the page or one element.",
    "input_schema": {
      "properties": {
        "attr": {
          "description": "Attribute name when what is attr.",
          "type": "string"
        },
        "selector": {
          "description": "CSS selector, XPath or @ref of the element.",
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        },
        "what": {
          "description": "The information to read.",
          "enum": [
            "title",
            "url",
            "text",
            "html",
            "value",
            "attr",
            "count",
            "box",
            "styles"
          ],
          "type": "string"
        }
      },
      "required": [
        "what"
      ],
      "type": "object"
    },
    "name": "browser_get",
    "side_effect": "read_only",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Open a URL in a browser session (created or updated as needed) and return an interactive accessibility snapshot with @refs for follow-up actions. Runs silently by default. Prefer web_fetch for simple page reads. A URL without a scheme is opened as https.",
    "input_schema": {
      "properties": {
        "placement": {
          "default": "silent",
          "description": "Where the session runs: silent (default, no visible Chrome tabs) or chrome_background_tab (a background tab of the user's real Chrome; needs the browser extension).",
          "enum": [
            "silent",
            "chrome_background_tab"
          ],
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        },
        "url": {
          "description": "The URL to open.",
          "type": "string"
        }
      },
      "required": [
        "url"
      ],
      "type": "object"
    },
    "name": "browser_navigate",
    "prompt_guidelines": [
      "Start browser work with browser_navigate.",
      "Default to the silent placement for searches and reading; it creates no Chrome tabs.",
      "Use placement chrome_background_tab only when the user asks for their real Chrome or the task needs its login state, and only when the browser extension is connected.",
      "When a silent session meets a login, a challenge or a site that cannot be handled silently, say so and suggest retrying with chrome_background_tab.",
      "Take a new browser_snapshot after navigation, clicks, form submissions or other page changes before reusing @refs.",
      "Prefer browser_snapshot, browser_get, browser_find and browser_eval for reading; use browser_screenshot only for visual evidence."
    ],
    "prompt_snippet": "Start with browser_navigate for pages that need a real browser; it returns a snapshot with @refs.",
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Press a key or key combination, such as Enter or Control+a.",
    "input_schema": {
      "properties": {
        "key": {
          "description": "The key or combination to press.",
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        }
      },
      "required": [
        "key"
      ],
      "type": "object"
    },
    "name": "browser_press",
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Capture a screenshot of the page or of one element. annotate labels the interactive elements.",
    "input_schema": {
      "properties": {
        "annotate": {
          "default": false,
          "description": "Label interactive elements in the image.",
          "type": "boolean"
        },
        "full": {
          "default": false,
          "description": "Capture the full page.",
          "type": "boolean"
        },
        "path": {
          "description": "Where to save the image; a temporary path when omitted.",
          "type": "string"
        },
        "selector": {
          "description": "CSS selector of the element to capture.",
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        }
      },
      "type": "object"
    },
    "name": "browser_screenshot",
    "side_effect": "write",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Scroll the page or a scrollable container.",
    "input_schema": {
      "properties": {
        "amount": {
          "default": 300,
          "description": "Distance in pixels.",
          "minimum": 0,
          "type": "integer"
        },
        "direction": {
          "default": "down",
          "description": "Scroll direction.",
          "enum": [
            "up",
            "down",
            "left",
            "right"
          ],
          "type": "string"
        },
        "selector": {
          "description": "CSS selector of a scrollable container; the page when omitted.",
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        }
      },
      "type": "object"
    },
    "name": "browser_scroll",
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Return the accessibility tree of the current page with @refs for interactive elements.",
    "input_schema": {
      "properties": {
        "compact": {
          "default": false,
          "description": "Compact output.",
          "type": "boolean"
        },
        "depth": {
          "description": "Maximum tree depth.",
          "minimum": 0,
          "type": "integer"
        },
        "interactive": {
          "default": true,
          "description": "Only interactive elements.",
          "type": "boolean"
        },
        "selector": {
          "description": "Limit the snapshot to the element matching this CSS selector.",
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        },
        "urls": {
          "default": true,
          "description": "Include link URLs.",
          "type": "boolean"
        }
      },
      "type": "object"
    },
    "name": "browser_snapshot",
    "side_effect": "read_only",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Type text into an element. The text is appended; the field is not cleared first.",
    "input_schema": {
      "properties": {
        "selector": {
          "description": "CSS selector, XPath or @ref of the element.",
          "type": "string"
        },
        "session": {
          "description": "Optional agent-browser session name. Defaults to the current Molvek session when available, otherwise an isolated session.",
          "type": "string"
        },
        "text": {
          "description": "The text to type.",
          "type": "string"
        }
      },
      "required": [
        "selector",
        "text"
      ],
      "type": "object"
    },
    "name": "browser_type",
    "side_effect": "execute",
    "tags": [
      "browser",
      "agent-browser",
      "web automation",
      "page interaction",
      "dom",
      "javascript",
      "chrome",
      "浏览器",
      "网页",
      "页面",
      "标签页",
      "当前页面",
      "打开网页",
      "浏览器自动化",
      "看网页"
    ]
  },
  {
    "deferred": true,
    "description": "Create an in-app scheduled AI task or reminder that runs a prompt on a five-field cron schedule. Use when the user asks for something to happen automatically at a time or on a recurring schedule.",
    "input_schema": {
      "properties": {
        "agentId": {
          "description": "Alias of bot_id.",
          "type": "string"
        },
        "bot_id": {
          "description": "Bot to bind the task to; the current bot when omitted.",
          "type": "string"
        },
        "name": {
          "description": "Short name of the scheduled task.",
          "type": "string"
        },
        "prompt": {
          "description": "What the AI should do each time the task runs.",
          "type": "string"
        },
        "schedule": {
          "description": "Five-field cron expression in local time, such as 0 9 * * *.",
          "type": "string"
        },
        "session_mode": {
          "description": "Run each time in a fresh isolated session or in the bot's main session.",
          "enum": [
            "isolated",
            "bot_main"
          ],
          "type": "string"
        },
        "workspace": {
          "description": "Workspace folder for the task's runs.",
          "type": "string"
        }
      },
      "required": [
        "name",
        "prompt",
        "schedule"
      ],
      "type": "object"
    },
    "name": "cron_create",
    "prompt_guidelines": [
      "Use cron_create only for scheduled or recurring automatic execution.",
      "Translate natural-language times into five-field cron expressions in the user's local time zone.",
      "Examples: daily at 9:00 is 0 9 * * *; every hour is 0 * * * *; Mondays at 10:30 is 30 10 * * 1.",
      "Use 0 9 * * * when the user names no time.",
      "Pass bot_id to bind the task to another bot; otherwise the current bot is used.",
      "Never use cron_create for plans, to-do lists or remembering context."
    ],
    "prompt_snippet": "Find cron_create through tool_search to create scheduled or recurring in-app AI tasks and reminders.",
    "side_effect": "write",
    "tags": [
      "cron",
      "schedule",
      "scheduled",
      "recurring",
      "reminder",
      "automation",
      "timer",
      "set reminder",
      "create reminder",
      "set alarm",
      "molvek",
      "in-app",
      "app cron",
      "ai task",
      "ai reminder",
      "定时",
      "定时任务",
      "计划任务",
      "提醒",
      "设置提醒",
      "创建提醒",
      "添加提醒",
      "设置定时",
      "创建定时",
      "周期性",
      "自动执行",
      "应用内",
      "应用内定时",
      "AI提醒"
    ]
  },
  {
    "deferred": true,
    "description": "Delete an in-app scheduled task by its id. Use when the user asks to cancel or remove a scheduled task or reminder; find the id with cron_list.",
    "input_schema": {
      "properties": {
        "id": {
          "description": "Id of the scheduled task to delete.",
          "type": "string"
        }
      },
      "required": [
        "id"
      ],
      "type": "object"
    },
    "name": "cron_delete",
    "prompt_snippet": "Find cron_delete through tool_search to cancel an in-app scheduled task.",
    "side_effect": "write",
    "tags": [
      "cron",
      "schedule",
      "scheduled",
      "recurring",
      "reminder",
      "delete",
      "remove",
      "cancel",
      "task",
      "molvek",
      "in-app",
      "app cron",
      "定时",
      "定时任务",
      "取消任务",
      "提醒",
      "删除",
      "取消",
      "移除"
    ]
  },
  {
    "deferred": true,
    "description": "List the in-app scheduled tasks with their schedules and status. Use when the user asks which scheduled tasks or reminders exist, or before deleting one.",
    "input_schema": {
      "properties": {
        "bot_id": {
          "description": "Only the tasks of this bot.",
          "type": "string"
        }
      },
      "type": "object"
    },
    "name": "cron_list",
    "prompt_snippet": "Find cron_list through tool_search to show in-app scheduled tasks.",
    "side_effect": "read_only",
    "tags": [
      "cron",
      "schedule",
      "scheduled",
      "recurring",
      "reminder",
      "list",
      "show",
      "view",
      "delete",
      "remove",
      "cancel",
      "molvek",
      "in-app",
      "app cron",
      "任务列表",
      "定时",
      "定时任务",
      "计划任务",
      "提醒",
      "查看",
      "列出",
      "查询",
      "删除",
      "取消"
    ]
  },
  {
    "deferred": false,
    "description": "Edit a file by replacing one unique occurrence of old_string with new_string. Set replace_all to true to replace every occurrence.",
    "input_schema": {
      "properties": {
        "file_path": {
          "description": "Path of the file to edit (absolute or relative to the working directory).",
          "type": "string"
        },
        "new_string": {
          "description": "The replacement text; empty deletes the match.",
          "type": "string"
        },
        "old_string": {
          "description": "The exact text to replace.",
          "minLength": 1,
          "type": "string"
        },
        "replace_all": {
          "default": false,
          "description": "Replace every occurrence instead of exactly one.",
          "type": "boolean"
        }
      },
      "required": [
        "file_path",
        "old_string",
        "new_string"
      ],
      "type": "object"
    },
    "name": "edit",
    "prompt_guidelines": [
      "Make precise changes: old_string must match the file exactly and occur only once, so include enough surrounding context to make it unique.",
      "Set replace_all to true to change every occurrence within one file.",
      "When several places in a file change, make one edit call per location."
    ],
    "prompt_snippet": "Make precise file edits",
    "side_effect": "write",
    "tags": []
  },
  {
    "deferred": false,
    "description": "Find files matching a glob pattern such as **/*.ts or src/**/*.tsx. Returns up to 200 matching paths.",
    "input_schema": {
      "properties": {
        "path": {
          "description": "Directory to search; the working directory when omitted.",
          "type": "string"
        },
        "pattern": {
          "description": "Glob pattern to match, such as **/*.ts.",
          "type": "string"
        }
      },
      "required": [
        "pattern"
      ],
      "type": "object"
    },
    "name": "glob",
    "side_effect": "read_only",
    "tags": []
  },
  {
    "deferred": false,
    "description": "List a directory's contents alphabetically, with / after directory names and dotfiles included. Output is truncated at 500 entries or 50KB.",
    "input_schema": {
      "properties": {
        "limit": {
          "description": "Maximum number of entries (default 500).",
          "minimum": 1,
          "type": "integer"
        },
        "path": {
          "description": "Directory to list; the working directory when omitted.",
          "type": "string"
        }
      },
      "type": "object"
    },
    "name": "ls",
    "prompt_guidelines": [
      "Use ls instead of running ls in a shell."
    ],
    "side_effect": "read_only",
    "tags": []
  },
  {
    "deferred": true,
    "description": "Extract and recognise text from a local image file with the built-in local OCR engine. Use it for images and screenshots that the current model cannot inspect directly.",
    "input_schema": {
      "properties": {
        "action": {
          "description": "recognize (default when path is given), status (default otherwise), check, or install (warms the engine).",
          "enum": [
            "recognize",
            "status",
            "install",
            "check"
          ],
          "type": "string"
        },
        "include_boxes": {
          "default": false,
          "description": "Include the recognised text boxes.",
          "type": "boolean"
        },
        "max_text_chars": {
          "description": "Largest number of recognised characters to return (default 12000).",
          "minimum": 0,
          "type": "integer"
        },
        "path": {
          "description": "Path of the local image (jpg, jpeg, png, bmp, webp, tif, tiff); relative to the working directory, ~ for the home folder.",
          "type": "string"
        },
        "table": {
          "default": false,
          "description": "Include a heuristic Markdown table rebuilt from the boxes.",
          "type": "boolean"
        },
        "timeout": {
          "description": "Seconds to wait (default 600).",
          "minimum": 0,
          "type": "integer"
        }
      },
      "type": "object"
    },
    "name": "ocr",
    "prompt_snippet": "Use ocr to read the text of a local image before answering text-only questions about its contents.",
    "side_effect": "unknown",
    "tags": [
      "ocr",
      "image",
      "screenshot",
      "text",
      "recognize",
      "recognition",
      "ocr-rs",
      "paddleocr",
      "local",
      "识别",
      "文字识别",
      "图片识别"
    ]
  },
  {
    "deferred": true,
    "description": "Convert Word, Excel and PowerPoint files on a Windows interactive desktop through Microsoft Office itself: export to PDF with high fidelity, or convert legacy formats (doc, rtf, xls, csv, ppt, pps) to their modern forms. A trusted host capability, not arbitrary command execution.",
    "input_schema": {
      "properties": {
        "action": {
          "default": "status",
          "description": "status probes availability; export_pdf exports to PDF; convert turns a legacy file into its modern format.",
          "enum": [
            "status",
            "export_pdf",
            "convert"
          ],
          "type": "string"
        },
        "app": {
          "default": "auto",
          "description": "The Office application; auto chooses it from the input extension.",
          "enum": [
            "auto",
            "word",
            "excel",
            "powerpoint"
          ],
          "type": "string"
        },
        "input_path": {
          "description": "The Office file to read (for export_pdf and convert).",
          "type": "string"
        },
        "output_path": {
          "description": "The file to write: .pdf for export_pdf; .docx, .xlsx or .pptx for convert.",
          "type": "string"
        },
        "timeout": {
          "description": "Seconds (default 180, 10 for status; at most 900).",
          "exclusiveMinimum": 0,
          "type": "number"
        }
      },
      "type": "object"
    },
    "name": "office_convert",
    "prompt_guidelines": [
      "Use office_convert only for Windows desktop Office automation; on macOS or when Office is missing, use the ordinary document, spreadsheet and presentation skills instead.",
      "Call action status first when it is uncertain whether Office is available.",
      "Use export_pdf when exact Office rendering matters.",
      "Use convert for legacy inputs such as doc, xls or ppt.",
      "Do not drive Office automation from sandboxed scripts when this tool is available."
    ],
    "prompt_snippet": "On Windows, find office_convert through tool_search for Office-faithful PDF export and legacy format conversion.",
    "side_effect": "write",
    "tags": [
      "office",
      "microsoft office",
      "word",
      "excel",
      "powerpoint",
      "doc",
      "docx",
      "xls",
      "xlsx",
      "ppt",
      "pptx",
      "pdf",
      "convert",
      "conversion",
      "export",
      "windows",
      "com",
      "win32",
      "pywin32",
      "办公",
      "文档",
      "表格",
      "演示",
      "导出",
      "转换",
      "导出 pdf",
      "转 pdf",
      "格式转换"
    ]
  },
  {
    "deferred": false,
    "description": "Read a text file and return numbered lines. Start with a small slice and expand as needed; output is capped at 400 lines and 16KB per call.",
    "input_schema": {
      "properties": {
        "file_path": {
          "description": "Path of the file to read (absolute or relative to the working directory).",
          "type": "string"
        },
        "limit": {
          "description": "Number of lines to read (default 200, at most 400).",
          "maximum": 400,
          "minimum": 1,
          "type": "integer"
        },
        "offset": {
          "description": "1-based line to start from (default 1).",
          "minimum": 1,
          "type": "integer"
        }
      },
      "required": [
        "file_path"
      ],
      "type": "object"
    },
    "name": "read",
    "prompt_guidelines": [
      "Read targeted slices; keep limit at 200 or less unless more is really needed.",
      "Locate the file and the range first with ls, grep or earlier search results.",
      "When the result ends with a continuation hint, call read again with the suggested offset and limit.",
      "Do not re-read a range you have already seen unless the file changed."
    ],
    "side_effect": "read_only",
    "tags": []
  },
  {
    "deferred": false,
    "description": "Run a normal executable such as python, uv, git, bun or rg directly with structured arguments. Never goes through a shell; use run_shell when you need shell syntax.",
    "input_schema": {
      "properties": {
        "args": {
          "description": "Arguments, one per item, without shell quoting.",
          "items": {
            "type": "string"
          },
          "type": "array"
        },
        "cwd": {
          "description": "Working directory within the workspace or a host-authorised skill root. Other directories need explicit execution approval, and writes stay within the session workspace.",
          "type": "string"
        },
        "env": {
          "additionalProperties": {
            "type": "string"
          },
          "description": "Optional environment variable overrides.",
          "type": "object"
        },
        "program": {
          "description": "The executable to run directly, such as python, uv, git, bun or rg. Never a shell interpreter.",
          "type": "string"
        },
        "timeout": {
          "description": "Time limit in seconds (default 120).",
          "exclusiveMinimum": 0,
          "type": "number"
        }
      },
      "required": [
        "program"
      ],
      "type": "object"
    },
    "name": "run_process",
    "prompt_guidelines": [
      "Use run_process for command execution, environment inspection, git, repository search and lasting package installs.",
      "Write temporary Python (documents, spreadsheets, PDFs, data scripts) to a .py file in the workspace or session scratch folder first, then run that file.",
      "Use run_process for Python scripts, project tools, other processes and dependency set-up tied to a project file such as pyproject.toml.",
      "Put the executable in program and each argument in its own args item.",
      "Keep arguments literal and do not repeat the program as the first argument.",
      "Never pass shell interpreters as program.",
      "Prefer Python (python or uv) over JavaScript wrappers or shell adapters.",
      "Where JavaScript tooling is needed, prefer bun (bun run for a script or package script, bun add for a package).",
      "Run explicit Python package commands as uv with pip arguments so that they stay with the managed runtime.",
      "Use uv for project package operations, and sync after editing pyproject.toml.",
      "Install a missing dependency of an existing script before running it again.",
      "python picks the managed .venv by itself.",
      "Sandboxed network access goes through the proxy only: proxy-aware clients use HTTP_PROXY, HTTPS_PROXY or ALL_PROXY; raw socket clients must read MOLVEK_NETWORK_PROXY_URL and use HTTP CONNECT, or report the protocol as unsupported instead of retrying direct sockets."
    ],
    "prompt_snippet": "Use run_process for scripts, agent, skill and workspace dependency set-up, command-line tools, command execution and environment inspection; write temporary Python to a .py file first; keep run_shell for shell syntax.",
    "side_effect": "execute",
    "tags": [
      "process",
      "command",
      "argv",
      "python",
      "uv",
      "git",
      "windows"
    ]
  },
  {
    "deferred": false,
    "description": "Run one command string through an explicit platform shell. Use only when you need pipes, redirects, globs, chaining, builtins or other shell syntax; otherwise use run_process.",
    "input_schema": {
      "properties": {
        "command": {
          "description": "The shell command string. Do not use it for inline Python.",
          "type": "string"
        },
        "cwd": {
          "description": "Working directory within the workspace or a host-authorised skill root. Other directories need explicit execution approval, and writes stay within the session workspace.",
          "type": "string"
        },
        "env": {
          "additionalProperties": {
            "type": "string"
          },
          "description": "Optional environment variable overrides.",
          "type": "object"
        },
        "shell": {
          "description": "Optional shell executable; the platform shell by default. sh, bash, zsh, fish, pwsh and powershell are supported when installed.",
          "type": "string"
        },
        "timeout": {
          "description": "Time limit in seconds (default 15).",
          "exclusiveMinimum": 0,
          "type": "number"
        }
      },
      "required": [
        "command"
      ],
      "type": "object"
    },
    "name": "run_shell",
    "prompt_guidelines": [
      "Reserve run_shell for commands that need pipes, redirects, globs, chaining or builtins.",
      "Write temporary Python to a .py file and run it with run_process instead of inline Python here.",
      "Put the whole command in command; do not pass program, args or mode."
    ],
    "prompt_snippet": "Use run_shell only for commands that need pipes, redirects, globs, chaining or shell builtins.",
    "side_effect": "execute",
    "tags": [
      "process",
      "command",
      "shell",
      "windows"
    ]
  },
  {
    "deferred": false,
    "description": "If a tool is already visible in your tool list, call it directly. For any action you have no obvious tool for (for example sending email, scheduling a meeting, creating an in-app scheduled reminder or recurring AI task, or using an outside service), search the catalogue of additional tools first. The result lists matching tool names with their descriptions and input schemas, after which you can call them directly; an empty result means falling back to the visible tools. A browser toolset (query \"browser\") can read and operate web pages and the user's real Chrome, including browser_active_tab and browser_adopt_active_tab, so for questions about the open browser tab search \"browser\" first.",
    "input_schema": {
      "properties": {
        "limit": {
          "default": 10,
          "description": "Maximum number of ranked search hits (1-100, default 10). Same-server MCP siblings are appended up to a separate budget, never more than 100 tools in all.",
          "maximum": 100,
          "minimum": 1,
          "type": "integer"
        },
        "query": {
          "description": "Free-text query describing the capability you need, such as \"send email\", \"schedule meeting\" or \"browser\". Matched case-insensitively against tool names, descriptions, and tags.",
          "type": "string"
        }
      },
      "required": [
        "query"
      ],
      "type": "object"
    },
    "name": "tool_search",
    "side_effect": "read_only",
    "tags": []
  },
  {
    "deferred": false,
    "description": "Write content to a file. Creates the file and its parent directories when missing, and overwrites an existing file.",
    "input_schema": {
      "properties": {
        "content": {
          "description": "The complete content of the file.",
          "type": "string"
        },
        "file_path": {
          "description": "Path of the file to write (absolute or relative to the working directory).",
          "type": "string"
        }
      },
      "required": [
        "file_path",
        "content"
      ],
      "type": "object"
    },
    "name": "write",
    "prompt_guidelines": [
      "Use write only for new files or complete rewrites; use edit for changes to existing files."
    ],
    "prompt_snippet": "Create or overwrite files",
    "side_effect": "write",
    "tags": []
  }
]
)json";
  // The view points at a string literal, which lives as long as the program, so callers may keep
  // it and nothing is copied.
  return kDocument;
}

}  // namespace molvek::tools
