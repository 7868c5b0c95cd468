"""The sample inbox of the demo: a week of notifications from several
applications, dated relative to the real clock so that the client sorts them
into today, yesterday and earlier, with the older ones already read.

Everything is made from a seeded generator: the same moment gives the same
inbox. Addresses point at the reserved example domains only.
"""

from __future__ import annotations

import random
from dataclasses import dataclass
from datetime import datetime, timedelta

PRIORITY_ORDER = ("very_low", "moderate", "normal", "high", "emergency")


@dataclass(frozen=True)
class Template:
    application: str
    priority: str
    event: str
    description: str | None
    url: str | None = None
    weight: int = 1


# {n}, {m}, {host}, {pct}, {version}, {invoice}, {eur} and {temp} are filled in
# per notification.
TEMPLATES = (
    Template("Backups", "very_low", "Nightly backup finished",
             "All {m} volumes of {host} were copied to the vault in {n} minutes.", weight=6),
    Template("Backups", "high", "Backup of {host} failed",
             "The snapshot could not be written: the vault answered \"quota exceeded\". "
             "The previous backup is {n} hours old.",
             "https://backups.example.com/jobs/{n}{m}", weight=1),
    Template("Backups", "very_low", "Old snapshots pruned",
             "{m} snapshots older than 30 days were removed; {pct} GB were freed.", weight=2),
    Template("Monitoring", "high", "CPU above {pct} % on {host}",
             "Load has stayed high for {n} minutes. The busiest process is postgres.",
             "https://status.example.com/hosts/{host}", weight=3),
    Template("Monitoring", "moderate", "Disk on {host} is {pct} % full",
             "/var has {m} GB left. At the current rate it fills up in {n} days.", weight=3),
    Template("Monitoring", "emergency", "api.example.com is down",
             "Three checks in a row failed from two regions (HTTP 503). "
             "On-call has been paged.",
             "https://status.example.com/incidents/{n}{m}", weight=1),
    Template("Monitoring", "normal", "api.example.com is back up",
             "The outage lasted {n} minutes. Response times are normal again.",
             "https://status.example.com/incidents/{n}{m}", weight=1),
    Template("Deploys", "normal", "Deployed api {version} to production",
             "{m} commits by 3 authors. Migrations ran in {n} seconds.",
             "https://deploy.example.net/releases/{version}", weight=4),
    Template("Deploys", "high", "Rollback of web {version}",
             "Error rate rose to {pct} % after the release; the previous version is live again.",
             "https://deploy.example.net/releases/{version}", weight=1),
    Template("Deploys", "very_low", "Staging refreshed", None, weight=2),
    Template("CI", "high", "Build #{n}{m} failed on main",
             "test_checkout_flow timed out after 120 s (attempt 2 of 2).",
             "https://ci.example.org/builds/{n}{m}", weight=2),
    Template("CI", "very_low", "Build #{n}{m} passed", "{m} tests in 4 min {n} s.",
             "https://ci.example.org/builds/{n}{m}", weight=4),
    Template("CI", "moderate", "Nightly tests: {m} flaky",
             "The same tests were flaky on 3 of the last 5 nights.",
             "https://ci.example.org/reports/flaky", weight=1),
    Template("Home", "moderate", "Front door opened",
             "The door was opened with Zoë's key.", weight=3),
    Template("Home", "very_low", "Washing machine finished",
             "Programme 40 °C cotton, {n} minutes.", weight=3),
    Template("Home", "normal", "Package delivered",
             "A parcel was left at the door at {clock}.", weight=2),
    Template("Home", "emergency", "Smoke alarm in the kitchen",
             "The kitchen detector is sounding. Other detectors are quiet.", weight=1),
    Template("Billing", "normal", "Invoice {invoice} paid",
             "€{eur} was charged to the card ending 4242.",
             "https://billing.example.com/invoices/{invoice}", weight=2),
    Template("Billing", "moderate", "Card expires next month",
             "Update the card ending 4242 to keep the subscription running.",
             "https://billing.example.com/payment-methods", weight=1),
    Template("Billing", "high", "Payment failed",
             "The bank declined €{eur} for invoice {invoice}. We will retry in 3 days.",
             "https://billing.example.com/invoices/{invoice}", weight=1),
    Template("Calendar", "normal", "Stand-up in 10 minutes",
             "Room Aurora · video link in the invitation.", weight=3),
    Template("Calendar", "moderate", "Dentist tomorrow at 9:30", "Bring the insurance card.", weight=1),
    Template("Weather", "high", "Storm warning for tonight",
             "Gusts up to {n}0 km/h are expected after 22:00. Secure loose objects.",
             "https://weather.example.org/warnings/{n}{m}", weight=1),
    Template("Weather", "very_low", "Tomorrow: {temp} °C and sunny", None, weight=2),
)

HOSTS = ("web-01", "web-02", "db-01", "storage-1", "cache-3", "worker-7")

# Counts before today; today gets one notification per half hour that has
# passed, at most TODAY_MAX, so none lies in the future.
EARLIER_COUNT = 170
YESTERDAY_COUNT = 70
TODAY_MAX = 60


def _fill(template: Template, rng: random.Random, when: datetime) -> dict:
    values = {
        "n": rng.randint(2, 59),
        "m": rng.randint(3, 48),
        "host": rng.choice(HOSTS),
        "pct": rng.randint(86, 97),
        "version": f"{rng.randint(2, 5)}.{rng.randint(0, 19)}.{rng.randint(0, 9)}",
        "invoice": f"INV-{rng.randint(2000, 2999)}",
        "eur": f"{rng.randint(9, 240)}.{rng.choice(('00', '50', '90', '99'))}",
        "temp": rng.randint(12, 27),
        "clock": when.strftime("%H:%M"),
    }
    note = {
        "application": template.application,
        "event": template.event.format(**values),
        "description": template.description.format(**values) if template.description else None,
        "priority": template.priority,
        "url": template.url.format(**values) if template.url else None,
        "source_id": 100 + sorted({t.application for t in TEMPLATES}).index(template.application),
    }
    return note


def _pick(rng: random.Random, priority: str | None = None) -> Template:
    pool = [t for t in TEMPLATES if priority is None or t.priority == priority]
    return rng.choices(pool, weights=[t.weight for t in pool])[0]


def sample_inbox(now: datetime, seed: int = 31) -> tuple[list[dict], int | None]:
    """The sample notifications in date order, ids from 1, and the read
    watermark: everything before yesterday noon (local time) is read."""
    rng = random.Random(seed)
    now = now.astimezone()  # local time: the client draws its day frame there
    midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
    yesterday = midnight - timedelta(days=1)
    week_ago = midnight - timedelta(days=7)

    def spread(start: datetime, end: datetime, count: int) -> list[datetime]:
        # Most news comes in the waking hours of its day; none after `end`.
        moments = []
        span = max(int((end - start).total_seconds()), 1)
        for _ in range(count):
            day = start + timedelta(days=rng.randrange(max(span // 86400, 1)))
            day = day.replace(hour=0, minute=0, second=0, microsecond=0)
            when = day + timedelta(hours=rng.triangular(6.5, 23.9, 15.0))
            if not start <= when < end:
                when = start + timedelta(seconds=rng.randrange(span))
            moments.append(when)
        return moments

    elapsed_today = now - timedelta(minutes=2) - midnight
    today_count = max(0, min(TODAY_MAX, int(elapsed_today.total_seconds() // 1800)))
    moments = spread(week_ago, yesterday, EARLIER_COUNT) + spread(yesterday, midnight, YESTERDAY_COUNT)
    if today_count:
        moments += spread(midnight, now - timedelta(minutes=2), today_count)
    moments.sort()

    notes = [_fill(_pick(rng), rng, when) | {"date": when} for when in moments]
    # Every priority shows somewhere, the rare ones included: the newest
    # notifications take the missing ones so that they are on the first screen.
    present = {n["priority"] for n in notes}
    for offset, priority in enumerate(p for p in PRIORITY_ORDER if p not in present):
        index = len(notes) - 1 - offset
        if index >= 0:
            notes[index] = _fill(_pick(rng, priority), rng, notes[index]["date"]) | {"date": notes[index]["date"]}

    read_until = yesterday + timedelta(hours=12)
    watermark = None
    for nid, note in enumerate(notes, start=1):
        note["id"] = nid
        if note["date"] < read_until:
            watermark = nid
    return notes, watermark


def live_notification(rng: random.Random, now: datetime, *, alert: bool) -> dict:
    """One new notification for the running demo: an alert is urgent news
    (high or emergency), the other kind anything from the usual mix."""
    template = _pick(rng, rng.choices(("high", "emergency"), weights=(3, 1))[0]) if alert else _pick(rng)
    return _fill(template, rng, now.astimezone()) | {"date": now}
