<?xml version="1.0" encoding="UTF-8"?>
<!--
  The whole event log as a plain text page (the saved log). Input: the log. Parameter:
  showTaskIds ('true': each line names its task). An entry's data shows its "<br/>" marks as
  indented lines and its stored "&#x3C;" and "&#x3E;" as "<" and ">", as the entry page does.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:include href="logtime.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="showTaskIds"/>

  <!-- A long data text is halved until the pieces are short, so the work grows with its length
       rather than with the square of its lines. The cut moves to just before a "<" or "&" that
       starts in the last five characters of the first half, so no "<br/>", "&#x3C;" or
       "&#x3E;" is cut. -->
  <xsl:template name="data-lines">
    <xsl:param name="text"/>
    <xsl:variable name="length" select="string-length($text)"/>
    <xsl:choose>
      <xsl:when test="$length &gt; 512">
        <xsl:variable name="half" select="floor($length div 2)"/>
        <xsl:variable name="tail" select="translate(substring($text, $half - 4, 5), '&lt;', '&amp;')"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before($tail, '&amp;'))) * contains($tail, '&amp;')"/>
        <xsl:call-template name="data-lines">
          <xsl:with-param name="text" select="substring($text, 1, $cut)"/>
        </xsl:call-template>
        <xsl:call-template name="data-lines">
          <xsl:with-param name="text" select="substring($text, $cut + 1)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="short-lines">
          <xsl:with-param name="text" select="$text"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="short-lines">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&lt;br/&gt;')">
        <xsl:call-template name="logged-text">
          <xsl:with-param name="text" select="substring-before($text, '&lt;br/&gt;')"/>
        </xsl:call-template>
        <xsl:text>&#10;    </xsl:text>
        <xsl:call-template name="short-lines">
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

  <xsl:template match="/*">
    <html>
      <head><title>Event log</title></head>
      <body>
        <h1>Event log</h1>
        <p>Saved from <xsl:value-of select="created/onMachine/@name"/>; log started
        <xsl:call-template name="log-time"><xsl:with-param name="text" select="created/when/@utcDateTime"/></xsl:call-template> UTC; <xsl:value-of select="total_entries"/> entries.</p>
        <pre>
          <xsl:for-each select="entry">
            <xsl:call-template name="log-time"><xsl:with-param name="text" select="@timestamp"/></xsl:call-template>
            <xsl:text>  </xsl:text>
            <xsl:value-of select="@id"/>
            <xsl:text>  severity </xsl:text>
            <xsl:value-of select="severity"/>
            <xsl:text>  message </xsl:text>
            <xsl:value-of select="msgid"/>
            <xsl:if test="$showTaskIds = 'true'">
              <xsl:text>  task </xsl:text>
              <xsl:value-of select="taskid"/>
            </xsl:if>
            <xsl:if test="string(userId) != ''">
              <xsl:text>  user </xsl:text>
              <xsl:value-of select="userId"/>
            </xsl:if>
            <xsl:text>&#10;    </xsl:text>
            <xsl:choose>
              <xsl:when test="xlates/xlate[@lang = 'en']"><xsl:value-of select="xlates/xlate[@lang = 'en']"/></xsl:when>
              <xsl:otherwise><xsl:value-of select="xlates/xlate[1]"/></xsl:otherwise>
            </xsl:choose>
            <xsl:if test="string(data) != ''">
              <xsl:text>&#10;    </xsl:text>
              <xsl:call-template name="data-lines"><xsl:with-param name="text" select="data"/></xsl:call-template>
            </xsl:if>
            <xsl:text>&#10;</xsl:text>
          </xsl:for-each>
        </pre>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
