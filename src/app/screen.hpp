#pragma once
// Screen ownership across sources: the operations one source asks of another. The receiver hub,
// the relay client and the manual lyric driver each implement their part; the assembly links
// them once, before start, and every component reads the links through its context.

namespace qd::app {

// The receiver hub (serial and Bluetooth receivers).
class receivers_link {
public:
    virtual ~receivers_link() = default;
    // Whether a receiver holds the screen. Any thread; the relay calls it under its own lock
    // (the relay's lock may be held while a receiver's state is read, never the reverse).
    virtual bool receiver_active() const = 0;
    // Ends every receiver session (manual lyrics started). Loop thread.
    virtual void deactivate() = 0;
    // Re-evaluates which receiver holds the screen (manual lyrics stopped). Loop thread.
    virtual void evaluate() = 0;
};

// The relay client.
class relay_link {
public:
    virtual ~relay_link() = default;
    // Re-evaluates whether the relay holds the screen. Any thread.
    virtual void evaluate() = 0;
};

// The manual lyric driver.
class manual_link {
public:
    virtual ~manual_link() = default;
    // Whether manual lyrics hold the screen. Any thread (the serial reader asks too).
    virtual bool active() const = 0;
};

// Set by the assembly before start; never null after that.
struct screen_links {
    receivers_link* receivers = nullptr;
    relay_link* relay = nullptr;
    manual_link* manual = nullptr;
};

} // namespace qd::app
