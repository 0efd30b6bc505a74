// Placeholder until the module's first unit lands.
