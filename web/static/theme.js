// theme start-up
