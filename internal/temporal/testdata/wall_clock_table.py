#!/usr/bin/env python3
"""Writes the rows of the wall-clock table in resolve_table_test.cc.

Every answer is computed here with zoneinfo from what the expression means on the calendar:
elapsed time for hours and minutes, calendar steps for days and weeks, wall times taken in the
zone (a time the zone skips reads on the far side of the change, as zoneinfo's fold 0 does).
A reference the zone skips or repeats is refused.

    python3 internal/temporal/testdata/wall_clock_table.py > /tmp/rows.inc
"""
from datetime import date, datetime, time, timedelta, timezone
from zoneinfo import ZoneInfo

NY, BER, SH = "America/New_York", "Europe/Berlin", "Asia/Shanghai"


def ref(zone, reading):
    z = ZoneInfo(zone)
    local = datetime.fromisoformat(reading)
    a, b = local.replace(tzinfo=z), local.replace(tzinfo=z, fold=1)
    if a.utcoffset() != b.utcoffset():
        return None  # skipped or repeated
    return a


def norm(t):
    return t.astimezone(timezone.utc).astimezone(t.tzinfo)


def elapsed(r, **kw):
    return (r.astimezone(timezone.utc) + timedelta(**kw)).astimezone(r.tzinfo)


def wall(r, day, h=0, m=0):
    return norm(datetime.combine(day, time(h, m), tzinfo=r.tzinfo))


def today(r):
    return r.date()


def monday(r, weeks=0):
    return r.date() - timedelta(days=r.weekday()) + timedelta(weeks=weeks)


def add_months(d, n):
    y, m = divmod(d.month - 1 + n, 12)
    y, m = d.year + y, m + 1
    last = (date(y + (m == 12), m % 12 + 1, 1) - timedelta(days=1)).day
    return date(y, m, min(d.day, last))


D = lambda fn: ("date", fn)  # a date: midnight of the day fn answers
T = lambda fn: ("time", fn)  # a clock time: the instant fn answers

ROWS = [
    # --- New York, spring forward at 02:00 on 2024-03-10 ---
    (NY, "2024-03-10T01:30:00", "in 2 hours", T(lambda r: elapsed(r, hours=2))),
    (NY, "2024-03-10T01:30:00", "in 30 minutes", T(lambda r: elapsed(r, minutes=30))),
    (NY, "2024-03-09T20:00:00", "in 8 hours", T(lambda r: elapsed(r, hours=8))),
    (NY, "2024-03-09T22:00:00", "8小时后", T(lambda r: elapsed(r, hours=8))),
    (NY, "2024-03-09T10:00:00", "tomorrow at 9am", T(lambda r: wall(r, today(r) + timedelta(1), 9))),
    (NY, "2024-03-09T10:00:00", "tomorrow at 2:30am", T(lambda r: wall(r, today(r) + timedelta(1), 2, 30))),
    (NY, "2024-03-09T10:00:00", "明天2点30", T(lambda r: wall(r, today(r) + timedelta(1), 2, 30))),
    (NY, "2024-03-09T10:00:00", "明天下午3点", T(lambda r: wall(r, today(r) + timedelta(1), 15))),
    (NY, "2024-03-09T12:00:00", "3天后", D(lambda r: today(r) + timedelta(3))),
    (NY, "2024-03-09T12:00:00", "下周日", D(lambda r: monday(r, 1) + timedelta(6))),
    (NY, "2024-03-11T09:00:00", "上周五", D(lambda r: monday(r, -1) + timedelta(4))),
    (NY, "2024-03-11T09:00:00", "昨天", D(lambda r: today(r) - timedelta(1))),
    (NY, "2024-03-11T09:00:00", "yesterday at 1am", T(lambda r: wall(r, today(r) - timedelta(1), 1))),
    (NY, "2024-03-09T12:00:00", "show 2024-03-10T07:30Z", T(lambda r: datetime(2024, 3, 10, 7, 30, tzinfo=timezone.utc).astimezone(r.tzinfo))),
    (NY, "2024-03-10T02:30:00", "in 2 hours", None),
    # --- New York, fall back at 02:00 on 2024-11-03 ---
    (NY, "2024-11-03T00:30:00", "in 2 hours", T(lambda r: elapsed(r, hours=2))),
    (NY, "2024-11-02T21:00:00", "8小时后", T(lambda r: elapsed(r, hours=8))),
    (NY, "2024-11-03T03:00:00", "昨天晚上8点", T(lambda r: wall(r, today(r) - timedelta(1), 20))),
    (NY, "2024-11-04T09:00:00", "3天前", D(lambda r: today(r) - timedelta(3))),
    (NY, "2024-11-04T09:00:00", "上周日", D(lambda r: monday(r, -1) + timedelta(6))),
    (NY, "2024-11-04T09:00:00", "上周日晚上8点", T(lambda r: wall(r, monday(r, -1) + timedelta(6), 20))),
    (NY, "2024-11-01T09:00:00", "下周一", D(lambda r: monday(r, 1))),
    (NY, "2024-11-01T09:00:00", "3周后", D(lambda r: today(r) + timedelta(weeks=3))),
    (NY, "2024-11-01T09:00:00", "3天前", D(lambda r: today(r) - timedelta(3))),
    (NY, "2024-11-01T09:00:00", "next Monday at 9am", T(lambda r: wall(r, monday(r, 1), 9))),
    (NY, "2024-11-03T01:30:00", "in 2 hours", None),
    # --- Berlin, spring forward at 02:00 on 2024-03-31 ---
    (BER, "2024-03-30T22:15:00", "8小时后", T(lambda r: elapsed(r, hours=8))),
    (BER, "2024-03-30T23:30:00", "in 3 hours", T(lambda r: elapsed(r, hours=3))),
    (BER, "2024-03-30T12:00:00", "后天", D(lambda r: today(r) + timedelta(2))),
    (BER, "2024-03-30T12:00:00", "明天", D(lambda r: today(r) + timedelta(1))),
    (BER, "2024-03-30T12:00:00", "下周日", D(lambda r: monday(r, 1) + timedelta(6))),
    (BER, "2024-03-30T12:00:00", "本周三", D(lambda r: monday(r) + timedelta(2))),
    (BER, "2024-03-30T12:00:00", "下周日下午3点", T(lambda r: wall(r, monday(r, 1) + timedelta(6), 15))),
    (BER, "2024-04-01T10:00:00", "2周前", D(lambda r: today(r) - timedelta(weeks=2))),
    (BER, "2024-03-31T02:30:00", "明天", None),
    # --- Berlin, fall back at 03:00 on 2024-10-27 ---
    (BER, "2024-10-26T23:00:00", "tomorrow at 9am", T(lambda r: wall(r, today(r) + timedelta(1), 9))),
    (BER, "2024-10-26T20:00:00", "in 8 hours", T(lambda r: elapsed(r, hours=8))),
    (BER, "2024-10-26T20:00:00", "明天下午3点", T(lambda r: wall(r, today(r) + timedelta(1), 15))),
    (BER, "2024-10-27T05:00:00", "yesterday at 11pm", T(lambda r: wall(r, today(r) - timedelta(1), 23))),
    (BER, "2024-10-26T12:00:00", "下个月3号", D(lambda r: add_months(today(r), 1).replace(day=3))),
    (BER, "2024-11-02T12:00:00", "上个月28号", D(lambda r: add_months(today(r), -1).replace(day=28))),
    (BER, "2024-10-25T12:00:00", "3个月后", D(lambda r: add_months(today(r), 3))),
    (BER, "2024-10-27T02:30:00", "明天", None),
    # --- Chinese forms on a Wednesday, 2025-03-05 10:00 in Shanghai ---
    (SH, "2025-03-05T10:00:00", "3天后", D(lambda r: today(r) + timedelta(3))),
    (SH, "2025-03-05T10:00:00", "8小时后", T(lambda r: elapsed(r, hours=8))),
    (SH, "2025-03-05T10:37:00", "2小时前", T(lambda r: elapsed(r, hours=-2))),
    (SH, "2025-03-05T10:00:00", "5分钟后", T(lambda r: elapsed(r, minutes=5))),
    (SH, "2025-03-05T10:00:00", "两周后", D(lambda r: today(r) + timedelta(weeks=2))),
    (SH, "2025-03-05T10:00:00", "两年后", D(lambda r: today(r).replace(year=2027))),
    (SH, "2025-03-05T10:00:00", "下周日", D(lambda r: monday(r, 1) + timedelta(6))),
    (SH, "2025-03-05T10:00:00", "上周日", D(lambda r: monday(r, -1) + timedelta(6))),
    (SH, "2025-03-05T10:00:00", "这周日", D(lambda r: monday(r) + timedelta(6))),
    (SH, "2025-03-05T10:00:00", "本周三", D(lambda r: monday(r) + timedelta(2))),
    (SH, "2025-03-05T10:00:00", "这周一", D(lambda r: monday(r))),
    (SH, "2025-03-05T10:00:00", "上周三", D(lambda r: monday(r, -1) + timedelta(2))),
    (SH, "2025-03-05T10:00:00", "下个星期五", D(lambda r: monday(r, 1) + timedelta(4))),
    (SH, "2025-03-05T10:00:00", "下个月20号", D(lambda r: add_months(today(r), 1).replace(day=20))),
    (SH, "2025-03-05T10:00:00", "上个月3号", D(lambda r: add_months(today(r), -1).replace(day=3))),
    (SH, "2025-03-05T10:00:00", "本月3号", D(lambda r: today(r).replace(day=3))),
    (SH, "2025-03-05T10:00:00", "本周一下午3点", T(lambda r: wall(r, monday(r), 15))),
    (SH, "2025-03-05T10:00:00", "3天前", D(lambda r: today(r) - timedelta(3))),
]


def cpp(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


for zone, reading, text, answer in ROWS:
    r = ref(zone, reading)
    if r is None:
        want, kind, weekday = f"error: ambiguous local datetime {reading} for timezone {zone}", "kNone", ""
    elif answer is None:
        raise SystemExit(f"{zone} {reading}: a valid reference needs an answer")
    else:
        k, fn = answer
        t = fn(r)
        if k == "date":
            t, kind = wall(r, t), "kDate"
        else:
            kind = "kTime"
        want, weekday = t.isoformat(), t.strftime("%A")
    print(f"      {{{cpp(zone)}, {cpp(reading)}, {cpp(text)}, {cpp(want)}, {cpp(weekday)}, {kind}}},")
