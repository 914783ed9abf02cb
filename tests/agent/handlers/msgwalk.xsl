<?xml version="1.0" encoding="UTF-8"?>
<!-- The message page as it was before its look-up of the message was made cheaper: the
     reference the installed msg.xsl must render byte for byte alike. -->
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
    <xsl:variable name="length" select="string-length($text)"/>
    <xsl:variable name="refs" select="$length - string-length(translate($text, '&amp;', ''))"/>
    <xsl:choose>
      <xsl:when test="$refs = 0">
        <xsl:value-of select="$text"/>
      </xsl:when>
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
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for any other text. A long text is halved until the pieces are short, so the work
       grows with the length (times its logarithm) rather than with the square of the number of
       "&". A cut is moved to just before an "&" that starts in the last five characters of the
       first half, so it never falls inside a reference. Each piece is decoded into a variable
       of its own and written as one text, which keeps the page's text nodes few. -->
  <xsl:template name="plainPieces">
    <xsl:param name="text"/>
    <xsl:variable name="length" select="string-length($text)"/>
    <xsl:choose>
      <xsl:when test="$length &gt; 512">
        <xsl:variable name="half" select="floor($length div 2)"/>
        <xsl:variable name="tail" select="substring($text, $half - 4, 5)"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before($tail, '&amp;'))) * contains($tail, '&amp;')"/>
        <xsl:call-template name="plainPieces">
          <xsl:with-param name="text" select="substring($text, 1, $cut)"/>
        </xsl:call-template>
        <xsl:call-template name="plainPieces">
          <xsl:with-param name="text" select="substring($text, $cut + 1)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="decoded">
          <xsl:call-template name="plainShort">
            <xsl:with-param name="text" select="$text"/>
          </xsl:call-template>
        </xsl:variable>
        <xsl:value-of select="$decoded"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for a short text: one "&" after the other, each call copying the rest. -->
  <xsl:template name="plainShort">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&amp;')">
        <xsl:value-of select="substring-before($text, '&amp;')"/>
        <xsl:variable name="rest" select="substring-after($text, '&amp;')"/>
        <xsl:choose>
          <xsl:when test="starts-with($rest, 'amp;')">
            <xsl:text>&amp;</xsl:text>
            <xsl:call-template name="plainShort">
              <xsl:with-param name="text" select="substring($rest, 5)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'lt;')">
            <xsl:text>&lt;</xsl:text>
            <xsl:call-template name="plainShort">
              <xsl:with-param name="text" select="substring($rest, 4)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'gt;')">
            <xsl:text>&gt;</xsl:text>
            <xsl:call-template name="plainShort">
              <xsl:with-param name="text" select="substring($rest, 4)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'quot;')">
            <xsl:text>"</xsl:text>
            <xsl:call-template name="plainShort">
              <xsl:with-param name="text" select="substring($rest, 6)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, '#39;')">
            <xsl:text>'</xsl:text>
            <xsl:call-template name="plainShort">
              <xsl:with-param name="text" select="substring($rest, 5)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:otherwise>
            <xsl:text>&amp;</xsl:text>
            <xsl:call-template name="plainShort">
              <xsl:with-param name="text" select="$rest"/>
            </xsl:call-template>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$text"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:variable name="id">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$msgId"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="text">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$msgText"/></xsl:call-template>
  </xsl:variable>
  <xsl:variable name="detail">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$detailInfo"/></xsl:call-template>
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
  <xsl:variable name="severity" select="string(/messages//msg[@id = $id]/severity/@code)"/>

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
          <xsl:if test="string($detail) != ''">
            <pre class="detail"><xsl:value-of select="$detail"/></pre>
          </xsl:if>
          <xsl:if test="string($link) != ''">
            <p class="link"><a href="{$link}"><xsl:value-of select="$link"/></a></p>
          </xsl:if>
        </div>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
