<?xml version="1.0" encoding="UTF-8"?>
<!--
  Templates shared by the agent's page stylesheets (included, never used on its own).
  Every stylesheet parameter arrives as text with its markup characters written as character
  references; "plain" turns them back into characters, and the pages then write every value
  through the normal output escaping. "safe-link" writes an address only when it is relative
  or http(s), so no parameter becomes a script or data address.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">

  <xsl:template name="plain">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&amp;')">
        <xsl:variable name="length" select="string-length($text)"/>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="1"/>
          <xsl:with-param name="end" select="$length + 1"/>
          <xsl:with-param name="size"
              select="512 + 32256 * ($length &gt; 32768) + 2064384 * ($length &gt; 2097152) + 132120576 * ($length &gt; 134217728)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$text"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for the characters of text from position "from" up to "end". A long stretch is
       halved until the pieces are at most "size" long, so the work grows with the length rather
       than with the square of its references. The cut moves to just before an "&" that starts
       in the last five characters of the first half, so no reference is cut. Each piece is
       decoded into a variable of its own, from pieces 64 times shorter, and written as one text:
       the processor builds a variable's text in time that grows with the square of its parts.
       Stretches go by position, so that no string is held across a call: the processor frees
       its string objects in time that grows with how many are alive. -->
  <xsl:template name="plain-pieces">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:param name="size"/>
    <xsl:choose>
      <xsl:when test="$end - $from &gt; $size">
        <xsl:variable name="half" select="$from + floor(($end - $from) div 2)"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before(substring($text, $half - 5, 5), '&amp;'))) * contains(substring($text, $half - 5, 5), '&amp;')"/>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
          <xsl:with-param name="size" select="$size"/>
        </xsl:call-template>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
          <xsl:with-param name="size" select="$size"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="$size &gt; 512">
        <xsl:variable name="decoded">
          <xsl:call-template name="plain-pieces">
            <xsl:with-param name="text" select="$text"/>
            <xsl:with-param name="from" select="$from"/>
            <xsl:with-param name="end" select="$end"/>
            <xsl:with-param name="size" select="$size div 64"/>
          </xsl:call-template>
        </xsl:variable>
        <xsl:value-of select="$decoded"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="decoded">
          <xsl:call-template name="plain-short">
            <xsl:with-param name="text" select="$text"/>
            <xsl:with-param name="from" select="$from"/>
            <xsl:with-param name="end" select="$end"/>
          </xsl:call-template>
        </xsl:variable>
        <xsl:value-of select="$decoded"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for a short stretch: halved the same way down to 64 characters, then cut before
       each "&" after its first character, so that each last piece holds at most one
       reference, at its start. -->
  <xsl:template name="plain-short">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:choose>
      <xsl:when test="$end - $from &gt; 64">
        <xsl:variable name="half" select="$from + floor(($end - $from) div 2)"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before(substring($text, $half - 5, 5), '&amp;'))) * contains(substring($text, $half - 5, 5), '&amp;')"/>
        <xsl:call-template name="plain-short">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
        </xsl:call-template>
        <xsl:call-template name="plain-short">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="contains(substring($text, $from + 1, $end - $from - 1), '&amp;')">
        <xsl:variable name="cut"
            select="$from + 1 + string-length(substring-before(substring($text, $from + 1, $end - $from - 1), '&amp;'))"/>
        <xsl:call-template name="plain-one">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
        </xsl:call-template>
        <xsl:call-template name="plain-short">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="plain-one">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for a stretch with no "&" after its first character. -->
  <xsl:template name="plain-one">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:choose>
      <xsl:when test="substring($text, $from, 1) != '&amp;'">
        <xsl:value-of select="substring($text, $from, $end - $from)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 5 and substring($text, $from + 1, 4) = 'amp;'">
        <xsl:text>&amp;</xsl:text>
        <xsl:value-of select="substring($text, $from + 5, $end - $from - 5)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 4 and substring($text, $from + 1, 3) = 'lt;'">
        <xsl:text>&lt;</xsl:text>
        <xsl:value-of select="substring($text, $from + 4, $end - $from - 4)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 4 and substring($text, $from + 1, 3) = 'gt;'">
        <xsl:text>&gt;</xsl:text>
        <xsl:value-of select="substring($text, $from + 4, $end - $from - 4)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 6 and substring($text, $from + 1, 5) = 'quot;'">
        <xsl:text>"</xsl:text>
        <xsl:value-of select="substring($text, $from + 6, $end - $from - 6)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 5 and substring($text, $from + 1, 4) = '#39;'">
        <xsl:text>'</xsl:text>
        <xsl:value-of select="substring($text, $from + 5, $end - $from - 5)"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="substring($text, $from, $end - $from)"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The address when it is relative or http(s); nothing otherwise. -->
  <xsl:template name="safe-link">
    <xsl:param name="href"/>
    <xsl:variable name="link" select="normalize-space($href)"/>
    <xsl:variable name="lower"
        select="translate($link, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')"/>
    <xsl:variable name="scheme" select="substring-before($lower, ':')"/>
    <xsl:if test="starts-with($lower, 'http://') or starts-with($lower, 'https://') or
                  not(contains($lower, ':')) or contains($scheme, '/') or
                  contains($scheme, '?') or contains($scheme, '#')">
      <xsl:value-of select="$link"/>
    </xsl:if>
  </xsl:template>

  <!-- A query value with every character outside the unreserved set (letters, digits, "-",
       ".", "_", "~") percent-encoded: the ASCII ones here, by the table below; those beyond
       ASCII are written as they are, and the html output method writes them in a URI attribute
       as the %XX of their UTF-8 bytes (a browser does the same with what it follows). -->
  <xsl:template name="query-value">
    <xsl:param name="text"/>
    <xsl:variable name="length" select="string-length($text)"/>
    <xsl:choose>
      <!-- Long texts in halves first: the work grows with the length, the recursion stays
           shallow; each character is encoded on its own, so any cut gives the same text. -->
      <xsl:when test="$length &gt; 512">
        <xsl:variable name="half" select="floor($length div 2)"/>
        <xsl:call-template name="query-value">
          <xsl:with-param name="text" select="substring($text, 1, $half)"/>
        </xsl:call-template>
        <xsl:call-template name="query-value">
          <xsl:with-param name="text" select="substring($text, $half + 1)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="query-value-short">
          <xsl:with-param name="text" select="$text"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The ASCII characters XML allows outside the unreserved set, and their codes in the same
       order, two digits each. -->
  <xsl:variable name="query-coded"
      select="concat('&#9;&#10;&#13; !&quot;#$%&amp;', &quot;'&quot;, '()*+,/:;&lt;=&gt;?@[\]^`{|}&#127;')"/>
  <xsl:variable name="query-codes"
      select="'090A0D202122232425262728292A2B2C2F3A3B3C3D3E3F405B5C5D5E607B7C7D7F'"/>

  <xsl:template name="query-value-short">
    <xsl:param name="text"/>
    <xsl:if test="string-length($text) &gt; 0">
      <xsl:variable name="c" select="substring($text, 1, 1)"/>
      <xsl:choose>
        <xsl:when test="contains($query-coded, $c)">
          <xsl:text>%</xsl:text>
          <xsl:value-of
              select="substring($query-codes, 2 * string-length(substring-before($query-coded, $c)) + 1, 2)"/>
        </xsl:when>
        <xsl:otherwise><xsl:value-of select="$c"/></xsl:otherwise>
      </xsl:choose>
      <xsl:call-template name="query-value-short">
        <xsl:with-param name="text" select="substring($text, 2)"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>

  <!-- refreshUrl (optional): the address the reload goes to, for a page that answers a form. -->
  <xsl:template name="head">
    <xsl:param name="title"/>
    <xsl:param name="refresh"/>
    <xsl:param name="refreshUrl"/>
    <head>
      <xsl:if test="string($refresh) != '' and translate($refresh, '0123456789', '') = ''">
        <meta http-equiv="refresh">
          <xsl:attribute name="content">
            <xsl:value-of select="$refresh"/>
            <xsl:if test="string($refreshUrl) != ''">;url=<xsl:value-of select="$refreshUrl"/></xsl:if>
          </xsl:attribute>
        </meta>
      </xsl:if>
      <title><xsl:value-of select="$title"/></title>
      <link rel="stylesheet" type="text/css" href="/ktagent/dtxwh.css"/>
    </head>
  </xsl:template>

  <!-- The icon of a message severity code. -->
  <xsl:template name="severity-icon">
    <xsl:param name="code"/>
    <xsl:variable name="name">
      <xsl:choose>
        <xsl:when test="$code = '0'">Normal</xsl:when>
        <xsl:when test="$code = '1'">Inform</xsl:when>
        <xsl:when test="$code = '2'">Minor</xsl:when>
        <xsl:when test="$code = '3'">Major</xsl:when>
        <xsl:when test="$code = '4'">Critical</xsl:when>
        <xsl:otherwise>Unknown</xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <img class="sev" src="/ktagent/img/icon{$name}.png" alt="{$name}" width="13" height="13"/>
  </xsl:template>

  <!-- Text of the log (its data) with the "<br/>" line marks as line breaks and the "&#x3C;"
       and "&#x3E;" that stand for the text's own "<" and ">" as those characters, written once
       through the output escaping; everything else as text. -->
  <xsl:template name="lines">
    <xsl:param name="text"/>
    <xsl:call-template name="lines-pieces">
      <xsl:with-param name="text" select="$text"/>
    </xsl:call-template>
  </xsl:template>

  <!-- A long text is halved until the pieces are short, so the work grows with its length
       rather than with the square of its lines. The cut moves to just before a "<" or "&" that
       starts in the last five characters of the first half, so no "<br/>", "&#x3C;" or
       "&#x3E;" is cut. -->
  <xsl:template name="lines-pieces">
    <xsl:param name="text"/>
    <xsl:variable name="length" select="string-length($text)"/>
    <xsl:choose>
      <xsl:when test="$length &gt; 512">
        <xsl:variable name="half" select="floor($length div 2)"/>
        <xsl:variable name="tail" select="translate(substring($text, $half - 4, 5), '&lt;', '&amp;')"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before($tail, '&amp;'))) * contains($tail, '&amp;')"/>
        <xsl:call-template name="lines-pieces">
          <xsl:with-param name="text" select="substring($text, 1, $cut)"/>
        </xsl:call-template>
        <xsl:call-template name="lines-pieces">
          <xsl:with-param name="text" select="substring($text, $cut + 1)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="lines-short">
          <xsl:with-param name="text" select="$text"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="lines-short">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&lt;br/&gt;')">
        <xsl:call-template name="logged-text">
          <xsl:with-param name="text" select="substring-before($text, '&lt;br/&gt;')"/>
        </xsl:call-template>
        <br/>
        <xsl:call-template name="lines-short">
          <xsl:with-param name="text" select="substring-after($text, '&lt;br/&gt;')"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="logged-text">
          <xsl:with-param name="text" select="$text"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="logged-text">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&amp;#x3C;')">
        <xsl:call-template name="logged-gt">
          <xsl:with-param name="text" select="substring-before($text, '&amp;#x3C;')"/>
        </xsl:call-template>
        <xsl:text>&lt;</xsl:text>
        <xsl:call-template name="logged-text">
          <xsl:with-param name="text" select="substring-after($text, '&amp;#x3C;')"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="logged-gt">
          <xsl:with-param name="text" select="$text"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="logged-gt">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&amp;#x3E;')">
        <xsl:value-of select="substring-before($text, '&amp;#x3E;')"/>
        <xsl:text>&gt;</xsl:text>
        <xsl:call-template name="logged-gt">
          <xsl:with-param name="text" select="substring-after($text, '&amp;#x3E;')"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

</xsl:stylesheet>
