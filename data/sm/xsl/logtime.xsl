<?xml version="1.0" encoding="UTF-8"?>
<!--
  The log's time texts for people (included, never used on its own). The log stores its times
  as "YYYY-MM-DD hh:mm:ss[.mmm]" with the month counted from 00 for January; "log-time" writes
  the calendar month (01 to 12) instead and any other text unchanged.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">

  <xsl:template name="log-time">
    <xsl:param name="text"/>
    <xsl:variable name="month" select="substring($text, 6, 2)"/>
    <xsl:choose>
      <xsl:when test="substring($text, 5, 1) = '-' and substring($text, 8, 1) = '-' and
                      string-length($month) = 2 and translate($month, '0123456789', '') = '' and
                      number($month) &lt; 12">
        <xsl:value-of select="substring($text, 1, 5)"/>
        <xsl:if test="number($month) &lt; 9">0</xsl:if>
        <xsl:value-of select="number($month) + 1"/>
        <xsl:value-of select="substring($text, 8)"/>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
