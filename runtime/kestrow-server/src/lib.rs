//! Reference runtime for generated code (tests only).
