#!/usr/bin/env python3
"""Plays a KZ73c bootloader that acknowledges everything, on the master side
of a new pty, for scripts/screenshot.sh.

Writes the slave's path to the file named by the first argument, then answers
until the chip is told to leave boot mode; touches the file named by the
second argument once that is acknowledged. Checks that each message of the
program's answers a reply written after the message before it, one it may
answer and that no message answered before: each one that does not is told on
stderr and in the file named by the third argument.
"""
import os
import sys
import time
import tty

BLOCK_HEADER = 7  # 55 66 33, block number, data length
COMMAND_FRAME = 8
CRC = 2

READY = 0x32
# How long the program waits for the rest of what may begin a reply, seconds.
REPLY_WAIT = 0.15
TEXT = set(range(0x20, 0x7F)) | {0x09, 0x0A, 0x0D}
LINE_BREAKS = {0x0A, 0x0D}
UNDECIDED = "undecided"

# The replies each message may answer.
ANSWERS = {
    "block": {0x32, 0x33},
    "command 34": {0x33},
    "command 35": {0x34, 0x36},
    "command 36": {0x32},
}


def ack(code, field=1):
    # The status byte at offset 5 is 00: ready.
    return bytes([0x55, 0x66, code, field >> 8, field & 0xFF, 0x00])


def reply_at(data, quiet):
    """What data begins, quiet saying that the line goes quiet after it:
    (code, bytes no other reply starts in) for a reply, None for no reply,
    or UNDECIDED while more bytes may tell."""
    if len(data) < 3:
        return None if quiet or not b"\x55\x66".startswith(data) else UNDECIDED
    if data[:2] != b"\x55\x66":
        return None
    code = data[2]
    if code == READY:
        if len(data) < 6:
            return None if quiet else UNDECIDED
        return (code, 6) if data[5] == 0x00 else None
    if not 0x33 <= code <= 0x36:
        return None
    after = data[3:6]
    if any(byte not in TEXT for byte in after):
        return (code, 3)
    if len(after) == 3:
        return None  # "Uf3" and more: the chip's text
    if not quiet:
        return UNDECIDED
    if after and all(byte in LINE_BREAKS for byte in after):
        return None  # a printed line that ends in a code
    return (code, 3)


def replies(stretches, still_open=False):
    """The replies in what the line carried, a stretch between quiet times
    at a time, however the writes cut it: (offset, code) for each. The line
    is quiet after each stretch, but after the last only unless still_open."""
    found = []
    offset = 0
    for n, stretch in enumerate(stretches):
        quiet = not (still_open and n == len(stretches) - 1)
        at = 0
        while at < len(stretch):
            reply = reply_at(stretch[at:at + 6], quiet)
            if reply == UNDECIDED:
                break
            if reply:
                found.append((offset + at, reply[0]))
                at += reply[1]
            else:
                at += 1
        offset += len(stretch)
    return found


def answers(data):
    """Splits off the messages at the front of data; returns (messages, rest),
    each message as what it is and the reply to it, if any."""
    messages = []
    while len(data) >= 2:
        if data[0] == 0x10:
            if data[1] == 0x66:
                messages.append(("boot mode", ack(READY)))
            else:
                messages.append(("request", None))
            data = data[2:]
        elif data[0] == 0x55 and data[1] == 0x66 and len(data) >= 3:
            if data[2] == 0x33:
                if len(data) < BLOCK_HEADER:
                    break
                size = BLOCK_HEADER + (data[5] << 8 | data[6]) + CRC
                if len(data) < size:
                    break
                messages.append(("block", ack(0x33, data[3] << 8 | data[4])))
                data = data[size:]
            else:
                if len(data) < COMMAND_FRAME:
                    break
                messages.append(("command %02X" % data[2], ack(data[2])))
                data = data[COMMAND_FRAME:]
        elif data[0] == 0x55 and len(data) < 3:
            break
        else:
            data = data[1:]
    return messages, data


class Order:
    """What was written and when, to tell which reply a message answers."""

    def __init__(self):
        self.writes = []  # (when, bytes)
        self.mark = 0  # bytes written before the message before arrived
        self.before = None  # the message before

    def wrote(self, data):
        self.writes.append((time.monotonic(), data))

    def check(self, message, arrived):
        """The problem with a message that arrived when arrived bytes had been
        written, or None. The boot-mode request starts anew; a two-byte
        request such as the firmware information's changes nothing."""
        if message == "request":
            return None
        codes = [code for at, code in self.heard() if self.mark <= at < arrived]
        self.mark = arrived
        # A 33 acknowledges a block and leads to nothing after anything else.
        allowed = ANSWERS.get(message, set()) - (set() if self.before == "block" else {0x33})
        self.before = message
        if message not in ANSWERS or allowed & set(codes):
            return None
        allowed = " or ".join("%02X" % code for code in sorted(allowed)) or "33 to a block"
        heard = " or ".join("%02X" % code for code in dict.fromkeys(codes))
        after = "after acknowledgement " + heard if codes else "with no acknowledgement pending"
        return "%s %s, allowed only after %s" % (message, after, allowed)

    def heard(self):
        stretches, last = [], None
        for when, data in self.writes:
            if last is None or when - last >= REPLY_WAIT:
                stretches.append(b"")
            stretches[-1] += data
            last = when
        open_now = last is not None and time.monotonic() - last < REPLY_WAIT
        return replies(stretches, still_open=open_now)

    def written(self):
        return sum(len(data) for _, data in self.writes)


def main():
    master, slave = os.openpty()
    # Holding the slave open keeps the master readable before the program opens it.
    tty.setraw(slave)
    with open(sys.argv[1], "w") as name:
        name.write(os.ttyname(slave))
    order = Order()
    pending = b""
    while True:
        pending += os.read(master, 4096)
        # All that came in one read was written before what follows it.
        arrived = order.written()
        messages, pending = answers(pending)
        for message, reply in messages:
            problem = order.check(message, arrived)
            if problem:
                print("bootloader.py: " + problem, file=sys.stderr)
                with open(sys.argv[3], "a") as problems:
                    problems.write(problem + "\n")
            if reply:
                os.write(master, reply)
                order.wrote(reply)
                if reply[2] == 0x35:
                    open(sys.argv[2], "w").close()


if __name__ == "__main__":
    main()
