#!/usr/bin/env python3
"""Plays a KZ73c bootloader that acknowledges everything, on the master side
of a new pty, for scripts/screenshot.sh.

Writes the slave's path to the file named by the first argument, then answers
until the chip is told to leave boot mode; touches the file named by the
second argument once that is acknowledged.
"""
import os
import sys
import tty

BLOCK_HEADER = 7  # 55 66 33, block number, data length
COMMAND_FRAME = 8
CRC = 2


def ack(code, field=1):
    # The status byte at offset 5 is 00: ready.
    return bytes([0x55, 0x66, code, field >> 8, field & 0xFF, 0x00])


def answers(data):
    """Splits off the messages at the front of data; returns (replies, rest)."""
    replies = []
    while len(data) >= 2:
        if data[0] == 0x10:
            if data[1] == 0x66:
                replies.append(ack(0x32))
            data = data[2:]
        elif data[0] == 0x55 and data[1] == 0x66 and len(data) >= 3:
            if data[2] == 0x33:
                if len(data) < BLOCK_HEADER:
                    break
                size = BLOCK_HEADER + (data[5] << 8 | data[6]) + CRC
                if len(data) < size:
                    break
                replies.append(ack(0x33, data[3] << 8 | data[4]))
                data = data[size:]
            else:
                if len(data) < COMMAND_FRAME:
                    break
                replies.append(ack(data[2]))
                data = data[COMMAND_FRAME:]
        elif data[0] == 0x55 and len(data) < 3:
            break
        else:
            data = data[1:]
    return replies, data


def main():
    master, slave = os.openpty()
    # Holding the slave open keeps the master readable before the program opens it.
    tty.setraw(slave)
    with open(sys.argv[1], "w") as name:
        name.write(os.ttyname(slave))
    pending = b""
    while True:
        pending += os.read(master, 4096)
        replies, pending = answers(pending)
        for reply in replies:
            os.write(master, reply)
            if reply[2] == 0x35:
                open(sys.argv[2], "w").close()


if __name__ == "__main__":
    main()
