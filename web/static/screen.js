// screen player
