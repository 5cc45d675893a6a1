// What ThreadSanitizer is told to overlook in the control tests.
//
// A test's own JACK MIDI peer (JackMidiPeer.hpp) and the MIDI client are two JACK clients of one process.
// The server hands a port buffer that one has written to the other, and synchronises the two with futexes in
// shared memory that ThreadSanitizer cannot see; libjack itself is not instrumented. So the peer's accesses
// to port buffers, and libjack's copies into them (jack_midi_event_write), look like races with the client's.
// The client's own hand-over between its JACK callback and its decoding thread goes through atomics and stays
// checked.

extern "C" const char* __tsan_default_suppressions() {
    return "race:tests/control/JackMidiPeer.hpp\n"
           "race:jack_midi_event_write\n";
}
