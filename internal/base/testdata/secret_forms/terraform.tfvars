region      = "eu-central-1"
instance    = "t3.micro"
db_password = "ZyZpAwuVupBL56MIGbr8yO"
tags = { team = "platform" }
