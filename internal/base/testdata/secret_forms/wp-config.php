<?php
define( 'DB_NAME', 'wordpress' );
define( 'DB_USER', 'wp' );
define( 'DB_PASSWORD', 'ulVYdW9wtI4qqo41d3' );
define( 'DB_HOST', 'localhost' );
define( 'AUTH_KEY', 'l5<TR<lSN4.md*V6zmzb]71c|]WPR_3FLSX1T!2>' );
$table_prefix = 'wp_';
