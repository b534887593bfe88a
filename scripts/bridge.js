// The shell's page script: desktop bridge and scope guard.
