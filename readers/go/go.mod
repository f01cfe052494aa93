module pzorvix

go 1.19
