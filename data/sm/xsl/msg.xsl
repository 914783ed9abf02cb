<?xml version="1.0" encoding="UTF-8"?>
<!--
  The agent's message page. Input: the message table. Parameters (each optional, each arriving
  with its markup characters already written as character references):
    msgId, msgText, linkHref, detailInfo, redirParams.
  Every value is decoded back to plain text and then written through the normal output
  escaping, so no parameter can add markup to the page. Links are shown only for relative
  addresses and http(s) addresses.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>

  <xsl:param name="msgId"/>
  <xsl:param name="msgText"/>
  <xsl:param name="linkHref"/>
  <xsl:param name="detailInfo"/>
  <xsl:param name="redirParams"/>

  <!-- The five character references of a parameter value back to their characters. Every "&"
       of a value starts one of the five, as xslParamLiteral writes them, and the first road
       relies on it: a value whose own characters include none of those the references are
       made of ("&", ";" and "amplgtquo#39") is decoded by one translate. Each reference keeps
       the one letter that names it ("m", "l", "g", "q", "#"), which becomes its character,
       and loses the rest. The test counts: one naming letter per "&", and as many reference
       characters as the references' lengths (5 for "&amp;" and "&#39;", 4 for "&lt;" and
       "&gt;", 6 for "&quot;"); an own character of that set breaks one of the two sums. -->
  <xsl:template name="plain">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="not(contains($text, '&amp;'))">
        <xsl:value-of select="$text"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="plainRefs">
          <xsl:with-param name="text" select="$text"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for a text that holds at least one "&". -->
  <xsl:template name="plainRefs">
    <xsl:param name="text"/>
    <xsl:variable name="length" select="string-length($text)"/>
    <xsl:variable name="refs" select="$length - string-length(translate($text, '&amp;', ''))"/>
    <xsl:choose>
      <xsl:when test="$refs = $length - string-length(translate($text, 'mlgq#', '')) and
                      $length - string-length(translate($text, '&amp;;amplgtquo#39', '')) =
                      5 * $refs - ($length - string-length(translate($text, 'lg', ''))) +
                      ($length - string-length(translate($text, 'q', '')))">
        <xsl:value-of
            select="translate($text, 'mlgq#&amp;;aptuo39', concat('&amp;&lt;&gt;&quot;', &quot;'&quot;))"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="plainPieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="1"/>
          <xsl:with-param name="end" select="$length + 1"/>
          <xsl:with-param name="size"
              select="512 + 32256 * ($length &gt; 32768) + 2064384 * ($length &gt; 2097152) + 132120576 * ($length &gt; 134217728)"/>
        </xsl:call-template>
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
  <xsl:template name="plainPieces">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:param name="size"/>
    <xsl:choose>
      <xsl:when test="$end - $from &gt; $size">
        <xsl:variable name="half" select="$from + floor(($end - $from) div 2)"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before(substring($text, $half - 5, 5), '&amp;'))) * contains(substring($text, $half - 5, 5), '&amp;')"/>
        <xsl:call-template name="plainPieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
          <xsl:with-param name="size" select="$size"/>
        </xsl:call-template>
        <xsl:call-template name="plainPieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
          <xsl:with-param name="size" select="$size"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="$size &gt; 512">
        <xsl:variable name="decoded">
          <xsl:call-template name="plainPieces">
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
          <xsl:call-template name="plainShort">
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
  <xsl:template name="plainShort">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:choose>
      <xsl:when test="$end - $from &gt; 64">
        <xsl:variable name="half" select="$from + floor(($end - $from) div 2)"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before(substring($text, $half - 5, 5), '&amp;'))) * contains(substring($text, $half - 5, 5), '&amp;')"/>
        <xsl:call-template name="plainShort">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
        </xsl:call-template>
        <xsl:call-template name="plainShort">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="contains(substring($text, $from + 1, $end - $from - 1), '&amp;')">
        <xsl:variable name="cut"
            select="$from + 1 + string-length(substring-before(substring($text, $from + 1, $end - $from - 1), '&amp;'))"/>
        <xsl:call-template name="plainOne">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
        </xsl:call-template>
        <xsl:call-template name="plainShort">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="plainOne">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for a stretch with no "&" after its first character. -->
  <xsl:template name="plainOne">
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

  <xsl:variable name="id">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$msgId"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="text">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$msgText"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="redir">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$redirParams"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="rawLink">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$linkHref"/></xsl:call-template>
  </xsl:variable>
  <!-- Only a relative address or an http(s) one is a link: no script or data addresses. -->
  <xsl:variable name="lowerLink"
      select="translate(normalize-space($rawLink), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')"/>
  <xsl:variable name="link">
    <xsl:variable name="scheme" select="substring-before($lowerLink, ':')"/>
    <xsl:if test="starts-with($lowerLink, 'http://') or starts-with($lowerLink, 'https://') or
                  not(contains($lowerLink, ':')) or contains($scheme, '/') or
                  contains($scheme, '?') or contains($scheme, '#')">
      <xsl:value-of select="normalize-space($rawLink)"/>
      <xsl:if test="string($redir) != ''">
        <xsl:choose>
          <xsl:when test="contains($rawLink, '?')">&amp;</xsl:when>
          <xsl:otherwise>?</xsl:otherwise>
        </xsl:choose>
        <xsl:value-of select="$redir"/>
      </xsl:if>
    </xsl:if>
  </xsl:variable>
  <!-- The message's severity. The id is compared as the processor compares a fragment: as a
     number when it reads as one, else as text; held in a local variable, which the processor
     finds at once for each msg. -->
  <xsl:variable name="severity">
    <xsl:variable name="idNumber" select="number($id)"/>
    <xsl:choose>
      <xsl:when test="$idNumber = $idNumber">
        <xsl:value-of select="/messages/descendant::msg[@id = $idNumber]/severity/@code"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="idText" select="string($id)"/>
        <xsl:value-of select="/messages/descendant::msg[@id = $idText]/severity/@code"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:variable>

  <xsl:template match="/">
    <html>
      <head>
        <title>ktagent</title>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <style type="text/css">
          body { font-family: Arial, Helvetica, sans-serif; font-size: 10pt; margin: 16px; }
          .msg { border: 1px solid #999999; padding: 12px; max-width: 720px;
                 overflow-wrap: anywhere; }
          .error { border-color: #cc0000; }
          .warning { border-color: #cc9900; }
          .id { color: #666666; font-size: 8pt; }
          pre.detail { background: #f4f4f4; padding: 8px; white-space: pre-wrap; }
        </style>
      </head>
      <body>
        <div>
          <xsl:attribute name="class">
            <xsl:text>msg</xsl:text>
            <xsl:choose>
              <xsl:when test="$severity = '4'"> error</xsl:when>
              <xsl:when test="$severity = '2'"> warning</xsl:when>
            </xsl:choose>
          </xsl:attribute>
          <p class="text"><b><xsl:value-of select="$text"/></b></p>
          <xsl:if test="string($id) != ''">
            <p class="id">Message <xsl:value-of select="$id"/></p>
          </xsl:if>
          <!-- Written as it is decoded: a long detail held in a variable would cost the
               processor time that grows with the square of its pieces. -->
          <xsl:if test="string($detailInfo) != ''">
            <pre class="detail">
              <xsl:call-template name="plain">
                <xsl:with-param name="text" select="$detailInfo"/>
              </xsl:call-template>
            </pre>
          </xsl:if>
          <xsl:if test="string($link) != ''">
            <p class="link"><a href="{$link}"><xsl:value-of select="$link"/></a></p>
          </xsl:if>
        </div>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
