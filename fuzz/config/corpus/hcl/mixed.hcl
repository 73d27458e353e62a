# c
"gcp.projectid" = "p"
n = 0x10
l = [1, "a", [true]]
o = { a = 1, b: 2 }
svc "web" { port = 80 }
h = <<EOF
text
EOF
/* block */ // line
