#pragma once

// The chip's end of a serial line, where the bootloader simulator sits: a pty
// master, or the far device of a real line in the driver rig.
class LineEnd
{
public:
    virtual ~LineEnd() = default;

    // Open for reading and writing; -1 once hung up.
    virtual int fd() const = 0;
    // Drops the line as far as this end can: a pty master closed is an
    // adapter pulled out.
    virtual void hangUp() = 0;
};
