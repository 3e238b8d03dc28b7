// The console: filled in by its own change.
